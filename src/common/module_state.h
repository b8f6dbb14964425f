// Per-module state for modules created from C++: a struct of owned references (and other C++
// members) that lives in the module object, is built by the module's exec slot and is visited
// by the garbage collector. The struct lists its references in a member template
//     template <class F> void refs(F&& f) { f(a); f(b); ... }
// which traverse and clear walk. The module definition comes from module_def_with<State>.
//
// Beside the State, every such module keeps a LookupCache (common/originals.h) for the names
// its code reads (lookup_cache()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/messages.h"
#include "common/originals.h"
#include "common/ref.h"

namespace qx {

namespace detail {

inline constexpr std::uint32_t kStateMark = 0x71785374;  // tells our state memory from another

// The part of the state memory that does not depend on the State: zeroed by the host,
// constructed by init_state. `ready` goes false when the state is cleared (the module is being
// torn down), `constructed` when it is destroyed.
struct StateHeader {
  std::uint32_t mark;
  bool constructed;
  bool ready;
  alignas(LookupCache) unsigned char lookups[sizeof(LookupCache)];

  LookupCache& cache() noexcept { return *std::launder(reinterpret_cast<LookupCache*>(lookups)); }
};

template <class State>
struct StateBox : StateHeader {
  alignas(State) unsigned char storage[sizeof(State)];
};

template <class State>
StateBox<State>* box_of(PyObject* module) {
  return static_cast<StateBox<State>*>(PyModule_GetState(module));
}

}  // namespace detail

// The lookup cache of a module whose state module_def_with made; null for any other module
// and while the state is not ready.
inline LookupCache* lookup_cache(PyObject* module) {
  if (!PyModule_Check(module)) return nullptr;
  PyModuleDef* def = PyModule_GetDef(module);
  if (def == nullptr || def->m_size < static_cast<Py_ssize_t>(sizeof(detail::StateHeader))) {
    return nullptr;
  }
  auto* header = static_cast<detail::StateHeader*>(PyModule_GetState(module));
  if (header == nullptr || header->mark != detail::kStateMark || !header->ready) return nullptr;
  return &header->cache();
}

// Adopts a new reference into a state field; false when the call that made it failed. Chains
// of `set_ref(a, ...) && set_ref(b, ...)` stop at the first failure.
inline bool set_ref(Ref& field, PyObject* value) {
  field = Ref::steal(value);
  return static_cast<bool>(field);
}

template <class State>
constexpr Py_ssize_t state_size() {
  return static_cast<Py_ssize_t>(sizeof(detail::StateBox<State>));
}

// The module's state, or null with SystemError set before the exec slot built it or after
// the module was cleared (a call that a finaliser makes during teardown).
template <class State>
State* state_of(PyObject* module) {
  auto* box = detail::box_of<State>(module);
  if (box == nullptr || !box->ready) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, messages::kNoModuleState);
    return nullptr;
  }
  return std::launder(reinterpret_cast<State*>(box->storage));
}

// The state of a module whose native paths hang on one decision (`watch` and `decision` in
// its state, common/originals.h), the decision made again if a watched namespace changed:
// `decide(module, state)` returns false with an exception set when it cannot be made. Null with
// no exception set while the module is torn down or the decision fails: the general way then
// runs and raises what the names raise.
template <class State, class Decide>
State* decided_state_of(PyObject* module, Decide&& decide) {
  State* st = state_of<State>(module);
  if (st == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return st->decision.ensure_or_clear(st->watch, [&] { return decide(module, *st); }) ? st
                                                                                      : nullptr;
}

// Constructs the state; the exec slot calls it first. Null with SystemError when the module
// has no state memory.
template <class State>
State* init_state(PyObject* module) {
  auto* box = detail::box_of<State>(module);
  if (box == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, messages::kModuleHasNoState);
    return nullptr;
  }
  new (box->lookups) LookupCache();
  State* state = new (box->storage) State();
  box->mark = detail::kStateMark;
  box->constructed = box->ready = true;
  return state;
}

template <class State>
int traverse_state(PyObject* module, visitproc visit, void* arg) {
  auto* box = detail::box_of<State>(module);
  if (box == nullptr || !box->ready) return 0;
  State* state = std::launder(reinterpret_cast<State*>(box->storage));
  int rc = 0;
  auto each = [&](Ref& r) {
    if (rc == 0 && r) rc = visit(r.get(), arg);
  };
  state->refs(each);
  box->cache().refs(each);
  return rc;
}

template <class State>
int clear_state(PyObject* module) {
  auto* box = detail::box_of<State>(module);
  if (box == nullptr || !box->ready) return 0;
  box->ready = false;
  std::launder(reinterpret_cast<State*>(box->storage))->refs([](Ref& r) { r.reset(); });
  box->cache().refs([](Ref& r) { r.reset(); });
  return 0;
}

template <class State>
void free_state(void* module) {
  auto* box = detail::box_of<State>(static_cast<PyObject*>(module));
  if (box == nullptr || !box->constructed) return;
  box->constructed = box->ready = false;
  std::launder(reinterpret_cast<State*>(box->storage))->~State();
  box->cache().~LookupCache();
}

// The definition of a module (no docstring) whose exec slots build a State.
template <class State>
PyModuleDef module_def_with(const char* name, PyModuleDef_Slot* slots) {
  return {
      PyModuleDef_HEAD_INIT,
      name,
      nullptr,
      state_size<State>(),
      nullptr,
      slots,
      traverse_state<State>,
      clear_state<State>,
      free_state<State>,
  };
}

}  // namespace qx
