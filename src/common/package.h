// Packages whose modules live inside the extension. The package's __path__ holds one entry
// that a path hook of ours maps to a finder over exactly its listed modules, so the import
// system creates a module from C++ on its first import (running its exec slots then), binds it
// on the package, and `pkgutil.iter_modules` lists the modules; nothing on disk is consulted.
#pragma once

#include <span>

#include "common/ref.h"

namespace qx {

struct ModuleEntry {
  const char* name;                            // last component of the module name
  PyModuleDef* (*def)();                       // the module's definition
  std::span<const ModuleEntry> children = {};  // non-empty: the module is a package
};

// Loads the package `fullname` (whose parent must be importable) as the import system would
// load a package: enters it in sys.modules, runs its exec slots, then binds it on its parent.
// Its modules, listed in `children` and recursively in theirs, load on first import.
Ref load_package(const char* fullname, PyModuleDef* def, std::span<const ModuleEntry> children);

}  // namespace qx
