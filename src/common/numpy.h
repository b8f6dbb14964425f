// numpy's C API, set up once per extension: the extension's init file defines
// QX_NUMPY_OWNER before including this header and calls `import_numpy()` in its exec slot;
// every other file includes it plainly. Symbols are hidden, so each extension has its own
// table.
#pragma once

#include "common/ref.h"

#define PY_ARRAY_UNIQUE_SYMBOL QX_ARRAY_API
#define PY_UFUNC_UNIQUE_SYMBOL QX_UFUNC_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#ifndef QX_NUMPY_OWNER
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#endif
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
#include <numpy/arrayscalars.h>

namespace qx {

// Loads numpy's C API tables; -1 with ImportError set on failure.
#ifdef QX_NUMPY_OWNER
inline int import_numpy() {
  if (_import_array() < 0) return -1;
  if (_import_umath() < 0) return -1;
  return 0;
}
#endif

// numpy's float64 scalar of `v`, or null with an exception set.
inline Ref new_float64(double v) {
  PyObject* s = PyArrayScalar_New(Double);
  if (s != nullptr) PyArrayScalar_ASSIGN(s, Double, v);
  return Ref::steal(s);
}

}  // namespace qx
