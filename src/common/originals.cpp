#include "common/originals.h"

#include <new>

#include "common/messages.h"

namespace qx {

namespace {

#if PY_VERSION_HEX >= 0x030C0000

std::uint64_t g_generation = 1;
int g_watcher = -1;  // the extension's one dict watcher, added on first use

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_generation;
  return 0;
}

#else

std::uint64_t version_of(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

#endif

}  // namespace

std::uint64_t NamespaceWatch::generation() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return g_generation;
#else
  bool changed = false;
  for (Entry& e : entries_) {
    if (!e.dict) continue;
    const std::uint64_t now = version_of(e.dict.get());
    if (now != e.version) {
      e.version = now;
      changed = true;
    }
  }
  if (changed) ++generation_;
  return generation_;
#endif
}

bool NamespaceWatch::watches(PyObject* dict) const noexcept {
  for (const Entry& e : entries_) {
    if (e.dict.get() == dict) return true;
  }
  return false;
}

bool NamespaceWatch::add(PyObject* dict) noexcept {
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
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher < 0) {
    g_watcher = PyDict_AddWatcher(on_change);
    if (g_watcher < 0) return false;
  }
  // A dict stays watched until it goes: a change of it then only moves the generation on.
  if (PyDict_Watch(g_watcher, dict) < 0) return false;
  entries_.push_back({Ref::borrow(dict), 0});
  ++g_generation;
#else
  entries_.push_back({Ref::borrow(dict), version_of(dict)});
  ++generation_;
#endif
  return true;
}

PyObject* LookupCache::find(const void* key) noexcept {
  const std::uint64_t now = watch_.generation();
  if (now != made_at_) {
    // Released once the cache is consistent again: a value's release may run code.
    std::vector<Entry> stale = std::move(entries_);
    entries_.clear();
    made_at_ = now;
    return nullptr;
  }
  for (const Entry& e : entries_) {
    if (e.key == key) return e.value.get();
  }
  return nullptr;
}

void LookupCache::store(const void* key, PyObject* value,
                        std::span<PyObject* const> dicts) noexcept {
  for (PyObject* dict : dicts) {
    if (watch_.watches(dict)) continue;
    // A new namespace moves the generation on: what is stored meanwhile goes.
    if (!watch_.add(dict)) {
      PyErr_Clear();
      return;
    }
  }
  const std::uint64_t now = watch_.generation();
  if (now != made_at_) {
    std::vector<Entry> stale = std::move(entries_);
    entries_.clear();
    made_at_ = now;
  }
  try {
    entries_.push_back({key, Ref::borrow(value)});
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace qx
