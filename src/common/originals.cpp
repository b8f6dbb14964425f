#include "common/originals.h"

#include <new>
#include <utility>

#include "common/messages.h"

namespace qx {

namespace {

// The method resolution order of `o` when it is a class, else null.
Ref mro_of(PyObject* o) {
  return PyType_Check(o) ? Ref::borrow(reinterpret_cast<PyTypeObject*>(o)->tp_mro) : Ref();
}

#if PY_VERSION_HEX >= 0x030C0000

int g_watcher = -1;  // the extension's one dict watcher, added on first use

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++detail::g_generation;
  return 0;
}

#endif

}  // namespace

bool watch_dict(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher < 0) {
    g_watcher = PyDict_AddWatcher(on_change);
    if (g_watcher < 0) return false;
  }
  // A dict stays watched until it goes: a change of it then only moves the generation on.
  return PyDict_Watch(g_watcher, dict) == 0;
#else
  (void)dict;
  return true;
#endif
}

#if PY_VERSION_HEX < 0x030C0000
std::uint64_t NamespaceWatch::dicts_generation() {
  bool changed = false;
  for (Entry& e : entries_) {
    if (!e.dict) continue;
    const std::uint64_t now = dict_stamp(e.dict.get());
    if (now != e.version) {
      e.version = now;
      changed = true;
    }
  }
  if (changed) ++generation_;
  return generation_;
}
#endif

std::uint64_t NamespaceWatch::owner_moved() {
  for (Owner& o : owners_) {
    if (!o.object) continue;
    o.type = Py_TYPE(o.object.get());
    // The order noted before is released once the new one is noted: a release may run code.
    Ref old = std::exchange(o.mro, mro_of(o.object.get()));
  }
#if PY_VERSION_HEX >= 0x030C0000
  return ++detail::g_generation;
#else
  ++generation_;
  return dicts_generation();
#endif
}

bool NamespaceWatch::add(PyObject* dict, PyObject* owner) {
  if (!PyDict_CheckExact(dict)) {
    PyErr_SetString(PyExc_SystemError, messages::kWatchExactDict);
    return false;
  }
  try {
    entries_.reserve(entries_.size() + 1);
    owners_.reserve(owners_.size() + 1);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (!watch_dict(dict)) return false;
  entries_.push_back({Ref::borrow(dict), dict_stamp(dict)});
  if (owner != nullptr) owners_.push_back({Ref::borrow(owner), Py_TYPE(owner), mro_of(owner)});
#if PY_VERSION_HEX >= 0x030C0000
  ++detail::g_generation;
#else
  ++generation_;
#endif
  return true;
}

size_t LookupCache::new_slot() {
  static size_t next = 0;  // under the GIL, as every slot is made in a static's initialiser
  return next++;
}

PyObject* LookupCache::stale(Slot& s) {
  // Released once the slot is empty again: a release may run code that reads through the cache.
  Slot old = std::exchange(s, Slot{});
  return nullptr;
}

bool LookupCache::Trail::enter(PyObject* dict, PyObject* owner) {
  if (count == kMostDicts || !PyDict_CheckExact(dict)) return false;
  if (!watch_dict(dict)) {
    PyErr_Clear();
    return false;
  }
  steps[count++] = {Ref::borrow(dict), Ref::borrow(owner), dict_stamp(dict), Py_TYPE(owner)};
  return true;
}

void LookupCache::store(size_t slot, PyObject* value, Trail&& trail) {
  try {
    if (slot >= slots_.size()) slots_.resize(slot + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  // What the slot held is released once the slot holds the new read.
  Slot old = std::exchange(slots_[slot], Slot{Ref::borrow(value), std::move(trail)});
}

}  // namespace qx
