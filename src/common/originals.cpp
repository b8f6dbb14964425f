#include "common/originals.h"

#include <algorithm>
#include <new>

#include "common/messages.h"

namespace qx {

namespace {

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

std::uint64_t NamespaceWatch::generation() {
#if PY_VERSION_HEX >= 0x030C0000
  return detail::g_generation;
#else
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
#endif
}

bool NamespaceWatch::add(PyObject* dict) {
  if (!PyDict_CheckExact(dict)) {
    PyErr_SetString(PyExc_SystemError, messages::kWatchExactDict);
    return false;
  }
  try {
    entries_.reserve(entries_.size() + 1);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  if (!watch_dict(dict)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  entries_.push_back({Ref::borrow(dict), 0});
  ++detail::g_generation;
#else
  entries_.push_back({Ref::borrow(dict), dict_stamp(dict)});
  ++generation_;
#endif
  return true;
}

size_t LookupCache::new_slot() {
  static size_t next = 0;  // under the GIL, as every slot is made in a static's initialiser
  return next++;
}

PyObject* LookupCache::stale(Slot& s) {
  // Released once the slot is consistent again: a value's release may run code.
  Ref old = std::move(s.value);
  return nullptr;
}

void LookupCache::store(size_t slot, PyObject* value, std::span<PyObject* const> dicts) {
  if (dicts.size() > kMostDicts) return;
  for (PyObject* dict : dicts) {
    if (std::any_of(dicts_.begin(), dicts_.end(), [&](const Ref& d) { return d.get() == dict; })) {
      continue;
    }
    if (!PyDict_CheckExact(dict)) return;
    try {
      dicts_.reserve(dicts_.size() + 1);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (!watch_dict(dict)) {
      PyErr_Clear();
      return;
    }
    dicts_.push_back(Ref::borrow(dict));
  }
  try {
    if (slot >= slots_.size()) slots_.resize(slot + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  Slot& s = slots_[slot];
  Ref old = std::move(s.value);
  s.value = Ref::borrow(value);
  s.count = dicts.size();
  for (size_t i = 0; i < dicts.size(); ++i) {
    s.dicts[i] = dicts[i];
    s.stamps[i] = dict_stamp(dicts[i]);
  }
}

}  // namespace qx
