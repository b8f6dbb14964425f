#include "common/numpy.h"

#include <cstdint>

#include "common/errors.h"

namespace qx {

bool sums_in_one_pass(PyObject* routine, const Float64Loop& add, bool* matches) {
  *matches = false;
  npy_intp n = 8193;
  Ref probe = Ref::steal(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
  if (!probe) return false;
  auto* cells = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(probe.get())));
  double powers[16] = {1.0};  // 1 to 1e15, each exact
  for (int j = 1; j < 16; ++j) powers[j] = powers[j - 1] * 10.0;
  for (npy_intp k = 0; k < n; ++k) {
    const auto u = static_cast<std::uint64_t>(k);
    const double spread =
        (static_cast<double>(u * 2654435761u % (std::uint64_t{1} << 32)) / 4294967296.0) - 0.5;
    cells[k] = spread * powers[u * 7 % 16];
  }
  // Summed before `routine` runs: a rebound one may resize the probe, freeing its cells.
  const double one_pass = reduce_float64(add, 0.0, cells, n);
  Ref numpys = Ref::steal(PyObject_CallOneArg(routine, probe.get()));
  if (!numpys) {
    if (!exception_is_ordinary()) return false;
    PyErr_Clear();
    return true;
  }
  *matches = PyFloat_Check(numpys.get()) && PyFloat_AS_DOUBLE(numpys.get()) == one_pass;
  return true;
}

}  // namespace qx
