#include "common/originals.h"

#include <algorithm>
#include <new>

namespace qx {

namespace {

std::uint64_t g_generation = 1;

#if PY_VERSION_HEX >= 0x030C0000

int g_watcher = -1;  // the extension's one dict watcher, added on first use

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
  ++g_generation;
  return 0;
}

#else

// Every live watch, for reading the version tags of their dicts.
std::vector<NamespaceWatch*>& watches() {
  static auto* all = new std::vector<NamespaceWatch*>();  // never freed: read until exit
  return *all;
}

std::uint64_t version_of(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

#endif

}  // namespace

std::uint64_t namespace_generation() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  bool changed = false;
  for (NamespaceWatch* w : watches()) {
    for (NamespaceWatch::Entry& e : w->entries_) {
      if (!e.dict) continue;
      const std::uint64_t now = version_of(e.dict.get());
      if (now != e.version) {
        e.version = now;
        changed = true;
      }
    }
  }
  if (changed) ++g_generation;
#endif
  return g_generation;
}

bool NamespaceWatch::add(PyObject* dict) noexcept {
  if (!PyDict_CheckExact(dict)) {
    PyErr_SetString(PyExc_SystemError, "only an exact dict can be watched");
    return false;
  }
  try {
    entries_.reserve(entries_.size() + 1);
#if PY_VERSION_HEX < 0x030C0000
    if (!registered_) {
      watches().push_back(this);
      registered_ = true;
    }
#endif
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher < 0) {
    g_watcher = PyDict_AddWatcher(on_change);
    if (g_watcher < 0) return false;
  }
  if (PyDict_Watch(g_watcher, dict) < 0) return false;
  entries_.push_back({Ref::borrow(dict), 0});
#else
  entries_.push_back({Ref::borrow(dict), version_of(dict)});
#endif
  ++g_generation;
  return true;
}

NamespaceWatch::~NamespaceWatch() {
#if PY_VERSION_HEX < 0x030C0000
  if (registered_) {
    auto& all = watches();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
#endif
  // From 3.12 a dict stays watched: a change of it only moves the generation on, and the
  // watch ends with the dict.
}

}  // namespace qx
