// Knowing cheaply whether the steps a module runs natively are still its own: that nobody has
// rebound a module attribute, assigned onto a class, or replaced what a fast path would skip.
//
// A module watches the few namespaces (module, class and object dicts) its decisions read, and
// the class of each module, class or object whose attributes they stand for (and a class's
// bases). Every change of a watched namespace, class or bases moves a generation counter on; a
// cached decision remembers the generation it was made at and is made again only once the counter
// has moved. Checking a decision that still holds costs a comparison or two.
//
//   struct State {
//     NamespaceWatch watch;     // the namespaces the decision reads
//     CachedDecision decision;  // whether `helper` is still the module's own
//     bool own_helper = false;  // the decision itself
//     Ref helper;               // the module's own helper, to compare with
//     template <class F> void refs(F&& f) { watch.refs(f); f(helper); }
//   };
//
//   // exec slot, after the module's names are bound:
//   if (!s->watch.add(PyModule_GetDict(module))) return -1;
//
//   // at each call:
//   if (!s->decision.ensure(s->watch, [&] { return read_decision(*s, module); })) return nullptr;
//   if (s->own_helper) ... the native step ... else ... call what the module binds now ...
//
// `read_decision` looks the names up in the watched dicts and sets the state's flags; it runs
// only when a watched namespace changed since it last ran. It must not keep borrowed pointers
// to what it reads beyond its return: hold a Ref if the decision keeps an object.
//
// From CPython 3.12 one dict watcher of the extension serves every watched dict (CPython
// offers eight per interpreter) and moves one process-wide counter; on 3.11, which has no
// watchers, a watch's counter moves when the version tag of one of its dicts has changed since
// it was last read.
//
// Threads: every call needs the GIL.
//
// A LookupCache keeps what names read through watched namespaces gave (`np.exp` in a module
// whose `np` is the numpy module): while none of those namespaces changed, the same read gives
// the same object, so a name read again costs an index and a check of the namespaces that
// read went through and of the types of the modules they belong to. Every module made with
// module_def_with has one (common/module_state.h), which lookup<> (common/module.h)
// uses.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/calls.h"
#include "common/ref.h"

namespace qx {

// Stamps of one dict: after watch_dict(dict) succeeded, dict_stamp(dict) gives another
// number whenever the dict may have changed (on 3.12+ the process-wide generation, which any
// watched dict's change moves on; on 3.11 the dict's own version tag). What a read of the dict
// gave holds while its stamp is the same. `dict` is an exact dict; watch_dict is false with an
// exception set when the host refuses.
bool watch_dict(PyObject* dict);

#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
inline std::uint64_t g_generation = 1;  // moved on by every change of a watched dict
}  // namespace detail
#endif

inline std::uint64_t dict_stamp([[maybe_unused]] PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
  return detail::g_generation;
#else
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// Whether `names[name]` is `original` itself, for a decision that reads several names: a null
// `names` or `original`, or a name that is not there, counts as rebound. Once a read failed
// (hashing or comparing keys raised; `failed` is then set, with the exception), every later one
// gives false: the decision then fails with that exception.
// `name` is a str object or a C text.
template <class Name>
bool dict_holds(PyObject* names, Name name, PyObject* original, bool& failed) {
  if (failed || names == nullptr || original == nullptr) return false;
  Ref found = dict_item(names, name);
  failed = !found && PyErr_Occurred();
  return found && found.get() == original;
}

// The namespaces one module's decisions read. Its references are the module's to visit and
// clear (refs()); a cleared one is no longer read.
class NamespaceWatch {
 public:
  // Watches `dict` (an exact dict: a module's, a heap type's or an object's namespace) from now
  // on; the generation moves on at once, so every decision is made again. `owner`, when given,
  // is the module, class or object whose namespace `dict` is, for decisions that stand for reads
  // of its attributes: its class is watched too, and a class's method resolution order, since
  // one whose class becomes another (`__class__` assigned) or a class given other bases
  // (`__bases__` assigned) may read its attributes otherwise with no namespace changing. False
  // with an exception set.
  bool add(PyObject* dict, PyObject* owner = nullptr);

  // Moves on whenever a watched namespace, or the class or bases of a watched owner, may have
  // changed. Never 0.
  std::uint64_t generation() {
    for (const Owner& o : owners_) {
      PyObject* owner = o.object.get();
      if (owner != nullptr &&
          (Py_TYPE(owner) != o.type ||
           (o.mro && reinterpret_cast<PyTypeObject*>(owner)->tp_mro != o.mro.get()))) {
        return owner_moved();
      }
    }
#if PY_VERSION_HEX >= 0x030C0000
    return detail::g_generation;
#else
    for (const Entry& e : entries_) {
      if (e.dict && dict_stamp(e.dict.get()) != e.version) return dicts_generation();
    }
    return generation_;
#endif
  }

  template <class F>
  void refs(F&& f) {
    for (Entry& e : entries_) f(e.dict);
    for (Owner& o : owners_) f(o.object), f(o.mro);
  }

 private:
  struct Entry {
    Ref dict;
    std::uint64_t version;  // 3.11: the dict's version tag when last read
  };
  struct Owner {
    Ref object;
    PyTypeObject* type;  // its class when last read
    Ref mro;             // a class's method resolution order when last read (else null)
  };
  // Notes the class and order of every owner now and moves the generation on.
  std::uint64_t owner_moved();
  RefVector<Entry> entries_;
  RefVector<Owner> owners_;
#if PY_VERSION_HEX < 0x030C0000
  // Notes the version of every dict now, moving the generation on if one changed.
  std::uint64_t dicts_generation();
  std::uint64_t generation_ = 1;
#endif
};

// A decision cached against a watch's generation.
class CachedDecision {
 public:
  // Runs `decide` (a callable returning bool: false with an exception set) unless the decision
  // it made last still holds. False, with decide's exception, when it fails; the decision is
  // then made again at the next call.
  template <class Decide>
  bool ensure(NamespaceWatch& watch, Decide&& decide) {
    const std::uint64_t now = watch.generation();
    if (made_at_ == now) return true;
    if (!decide()) {
      made_at_ = 0;
      return false;
    }
    // A change while deciding moved the generation past `now`: the next call decides again.
    made_at_ = now;
    return true;
  }

  // As ensure, for a decision whose failure only means "take the general way": false with the
  // exception cleared (the general way reads the names itself, and raises what they raise).
  template <class Decide>
  bool ensure_or_clear(NamespaceWatch& watch, Decide&& decide) {
    if (ensure(watch, std::forward<Decide>(decide))) return true;
    PyErr_Clear();
    return false;
  }

 private:
  std::uint64_t made_at_ = 0;
};

// The objects that reads of fixed names gave, by the slot of the name (one per name read, for
// the process), kept while the namespaces the reads went through are unchanged.
class LookupCache {
 public:
  // The most namespaces one remembered read may go through.
  static constexpr size_t kMostDicts = 4;

  // What one read went through: the namespaces it found each step in, each owned, watched and
  // stamped before it was read, so that a change made while the read runs (a colliding key's
  // __eq__ may run any code) leaves what it gave stale; and the module each namespace belongs
  // to, with its type then: a module whose class becomes a subclass may read its attributes
  // otherwise, with no namespace changing.
  class Trail {
   public:
    // Adds `dict`, the namespace of the module `owner` (the reading module's globals, then
    // those of exact modules), about to be read. False when the read cannot be remembered.
    bool enter(PyObject* dict, PyObject* owner);

   private:
    friend class LookupCache;
    struct Step {
      Ref dict;
      Ref owner;
      std::uint64_t stamp = 0;
      PyTypeObject* type = nullptr;  // the owner's when it was read
    };
    size_t count = 0;
    Step steps[kMostDicts];
  };

  // A new slot, for one name that code reads through caches.
  static size_t new_slot();

  // The object stored in `slot` (borrowed), or null when there is none, or a namespace the
  // read went through changed, or a module's type, since it was read.
  PyObject* find(size_t slot) {
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (!s.value) return nullptr;
    const Trail& t = s.trail;
    for (size_t i = 0; i < t.count; ++i) {
      const Trail::Step& step = t.steps[i];
      if ((dict_stamp(step.dict.get()) != step.stamp) | (Py_TYPE(step.owner.get()) != step.type)) {
        return stale(s);
      }
    }
    return s.value.get();
  }

  // Remembers `value` in `slot`: what a read gave that found each step in a namespace of
  // `trail`. Not remembering is always allowed.
  void store(size_t slot, PyObject* value, Trail&& trail);

  template <class F>
  void refs(F&& f) {
    for (Slot& s : slots_) {
      f(s.value);
      for (Trail::Step& step : s.trail.steps) {
        f(step.dict);
        f(step.owner);
      }
    }
  }

 private:
  struct Slot {
    Ref value;
    Trail trail;
  };
  PyObject* stale(Slot& s);  // forgets a slot; null

  RefVector<Slot> slots_;
};

}  // namespace qx
