#include "expression/evaluate/operators.h"

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/calls.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/names.h"
#include "common/numpy.h"

namespace qx::expression::ops {
namespace {

// Integers up to 2**53 convert to doubles exactly, so comparing the doubles compares the values.
constexpr long long kExactInDouble = 1LL << 53;

Ref new_float(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
Ref new_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// numpy's own rule for writing the result of `lhs op rhs` into the temporary `lhs`: an exact
// array referenced once, owning its writeable data, large enough to be worth it, and a
// right operand (an array of the same shape, or a scalar) that casts safely to its type, so the
// in-place result has the type and values of the new one. Complex arrays are left out.
constexpr npy_intp kMinReusedBytes = 256 * 1024;

bool can_reuse(PyObject* lhs, PyObject* rhs) {
  if (Py_REFCNT(lhs) != 1 || !PyArray_CheckExact(lhs)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(lhs);
  const int type = PyArray_TYPE(a);
  if (!(PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type) || PyTypeNum_ISFLOAT(type)) ||
      !PyArray_CHKFLAGS(a, NPY_ARRAY_OWNDATA) || !PyArray_ISWRITEABLE(a) ||
      PyArray_CHKFLAGS(a, NPY_ARRAY_WRITEBACKIFCOPY) || PyArray_NBYTES(a) < kMinReusedBytes) {
    return false;
  }
  if (!PyArray_CheckExact(rhs) && !PyArray_CheckAnyScalar(rhs)) return false;
  Ref other = Ref::steal(PyArray_EnsureArray(Py_NewRef(rhs)));
  if (!other) {
    PyErr_Clear();
    return false;
  }
  auto* b = reinterpret_cast<PyArrayObject*>(other.get());
  if (PyArray_NDIM(b) != 0 &&
      (PyArray_NDIM(b) != PyArray_NDIM(a) ||
       !PyArray_CompareLists(PyArray_DIMS(a), PyArray_DIMS(b), PyArray_NDIM(b)))) {
    return false;
  }
  return PyArray_CanCastArrayTo(b, PyArray_DESCR(a), NPY_SAFE_CASTING) != 0;
}

Ref arithmetic(Arithmetic op, PyObject* left, PyObject* right,
               PyObject* (*host_op)(PyObject*, PyObject*),
               PyObject* (*in_place_op)(PyObject*, PyObject*), bool commutative, bool reuse) {
  Scalar out;
  if (native_arithmetic(op, read(left), read(right), out)) return Ref::steal(box(out));
  if (reuse) {
    if (can_reuse(left, right)) return Ref::steal(in_place_op(left, right));
    if (commutative && can_reuse(right, left)) return Ref::steal(in_place_op(right, left));
  }
  return Ref::steal(host_op(left, right));
}

template <class T>
bool compare_values(T a, T b, int op) {
  switch (op) {
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_GT: return a > b;
    default: return a >= b;
  }
}

// ---------------------------------------------------------------------------------------------
// Division as numpy's loops compute it

// The quotient ("/"), floor quotient ("//") or remainder ("%") of two doubles, as numpy's
// float64 loops give them. `numpy_reports` is set when numpy would raise its overflow or
// underflow condition on the way (conservatively: the value is then left to numpy, whose
// answer follows the caller's error state). Division by zero and invalid operations are
// ignored by the guard, so they need no report.
double float_division(Division kind, double a, double b, bool& numpy_reports) {
  const bool finite = std::isfinite(a) && std::isfinite(b);
  switch (kind) {
    case Division::true_divide: {
      double q = a / b;
      if (b != 0 && finite && (std::isinf(q) || (a != 0 && std::fabs(q) < DBL_MIN))) {
        numpy_reports = true;
      }
      return q;
    }
    case Division::remainder: {
      double mod = std::fmod(a, b);
      if (b == 0) return mod;
      if (mod != 0) {
        if ((b < 0) != (mod < 0)) mod += b;
      } else {
        mod = std::copysign(0.0, b);
      }
      return mod;
    }
    case Division::floor_divide: break;
  }
  if (b == 0) return a / b;
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (finite && std::isinf(div)) numpy_reports = true;
  if (mod != 0 && (b < 0) != (mod < 0)) div -= 1.0;
  if (div != 0) {
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  double q = a / b;
  if (finite && a != 0 && std::fabs(q) < DBL_MIN) numpy_reports = true;
  return std::copysign(0.0, q);
}

// The floor quotient or remainder of two int64 values, as numpy's integer loops give them (a
// zero divisor gives 0). False for the one case numpy reports as an overflow.
bool integer_division(Division kind, long long a, long long b, long long& out) {
  if (b == 0) {
    out = 0;
    return true;
  }
  if (b == -1) {
    if (kind == Division::remainder) {
      out = 0;
      return true;
    }
    if (a == LLONG_MIN) return false;
  }
  if (kind == Division::floor_divide) {
    out = a / b;
    if ((a > 0) != (b > 0) && out * b != a) --out;
  } else {
    long long rem = a % b;
    out = ((a > 0) == (b > 0) || rem == 0) ? rem : rem + b;
  }
  return true;
}

Ref call2(PyObject* f, PyObject* a, PyObject* b) {
  PyObject* args[] = {a, b};
  return Ref::steal(PyObject_Vectorcall(f, args, 2, nullptr));
}

// div_func(left, right) under the guard; with `out`, div_func(left, right, out=left).
Ref guarded_call(NumpyRoutines& np, PyObject* div_func, PyObject* left, PyObject* right,
                 bool out = false) {
  DivisionErrorState guard(np);
  if (!guard.entered()) return Ref();
  Ref result;
  if (out) {
    Ref names = Ref::steal(Py_BuildValue("(s)", "out"));
    if (names) {
      PyObject* args[] = {left, right, left};
      result = Ref::steal(PyObject_Vectorcall(div_func, args, 2, names.get()));
    }
  } else {
    result = call2(div_func, left, right);
  }
  if (!guard.leave()) return Ref();
  return result;
}

// Whether a double's bits hold an infinity or a NaN (all exponent bits set).
constexpr std::uint64_t kDoubleExponent = 0x7FF0000000000000ULL;
constexpr std::uint32_t kFloatExponent = 0x7F800000U;

// Sets the non-finite cells of a contiguous block to zero; the scan reads only, and writes
// only when it finds one.
template <class T, class Bits, Bits kExponent>
void zero_non_finite(T* cells, npy_intp n) {
  constexpr npy_intp kBlock = 1024;
  for (npy_intp start = 0; start < n; start += kBlock) {
    const npy_intp end = start + kBlock < n ? start + kBlock : n;
    bool found = false;
    for (npy_intp i = start; i < end; ++i) {
      found |= (std::bit_cast<Bits>(cells[i]) & kExponent) == kExponent;
    }
    if (!found) continue;
    for (npy_intp i = start; i < end; ++i) {
      if (!std::isfinite(cells[i])) cells[i] = T(0);
    }
  }
}

// The cells of an array that are not finite once converted to float become 0.0, in place.
bool zero_non_finite_cells(NumpyRoutines& np, PyObject* result) {
  auto* array = reinterpret_cast<PyArrayObject*>(result);
  if (PyArray_CheckExact(result) && PyArray_ISWRITEABLE(array)) {
    const int type = PyArray_TYPE(array);
    if (PyTypeNum_ISBOOL(type) || PyTypeNum_ISINTEGER(type)) return true;  // always finite
    if ((type == NPY_DOUBLE || type == NPY_FLOAT) && PyArray_ISALIGNED(array) &&
        PyArray_ISNOTSWAPPED(array) &&
        (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array))) {
      const npy_intp n = PyArray_SIZE(array);
      if (type == NPY_DOUBLE) {
        zero_non_finite<double, std::uint64_t, kDoubleExponent>(
            static_cast<double*>(PyArray_DATA(array)), n);
      } else {
        zero_non_finite<float, std::uint32_t, kFloatExponent>(
            static_cast<float*>(PyArray_DATA(array)), n);
      }
      return true;
    }
  }
  // result[~np.isfinite(result.astype(float))] = 0.0
  Ref as_float = call_method<"astype">(result, reinterpret_cast<PyObject*>(&PyFloat_Type));
  if (!as_float) return false;
  Ref finite = Ref::steal(PyObject_CallOneArg(np.isfinite.get(), as_float.get()));
  if (!finite) return false;
  Ref mask = Ref::steal(PyNumber_Invert(finite.get()));
  if (!mask) return false;
  Ref zero = new_float(0.0);
  return zero && PyObject_SetItem(result, mask.get(), zero.get()) == 0;
}

// A scalar result: float(result) when np.isfinite(result), else 0.0.
Ref finite_scalar(NumpyRoutines& np, PyObject* result) {
  double value = 0;
  if (PyFloat_CheckExact(result)) {
    return std::isfinite(PyFloat_AS_DOUBLE(result)) ? Ref::borrow(result) : new_float(0.0);
  }
  if (PyArray_IsScalar(result, Double)) {
    value = PyArrayScalar_VAL(result, Double);
    return new_float(std::isfinite(value) ? value : 0.0);
  }
  if (PyArray_IsScalar(result, Long)) {
    return new_float(static_cast<double>(PyArrayScalar_VAL(result, Long)));
  }
  if (PyArray_IsScalar(result, LongLong)) {
    return new_float(static_cast<double>(PyArrayScalar_VAL(result, LongLong)));
  }
  Ref finite = Ref::steal(PyObject_CallOneArg(np.isfinite.get(), result));
  if (!finite) return Ref();
  int is_finite = PyObject_IsTrue(finite.get());
  if (is_finite < 0) return Ref();
  return is_finite ? Ref::steal(PyNumber_Float(result)) : new_float(0.0);
}

// What the guard makes of div_func's result.
Ref made_finite(NumpyRoutines& np, Ref result) {
  if (!result) return result;
  if (PyArray_Check(result.get())) {
    if (!zero_non_finite_cells(np, result.get())) return Ref();
    return result;
  }
  return finite_scalar(np, result.get());
}

// The division of two host scalars computed here, or null with no exception set when numpy is
// to compute it.
Ref object_division(Division kind, PyObject* left, PyObject* right) {
  Scalar a = read(left);
  Scalar b = read(right);
  Scalar out;
  if (native_division(kind, a, b, out)) return Ref::steal(box(out));
  if (kind != Division::true_divide && a.is_int_like() && b.is_int_like() &&
      (a.is_big() || b.is_big())) {
    // Beyond 64 bits numpy's integer loops cannot take the value: the host's integers
    // compute it, a zero divisor still gives 0.0.
    if (b.is_integer() && b.i == 0) return new_float(0.0);
    Ref quotient = Ref::steal(kind == Division::floor_divide ? PyNumber_FloorDivide(left, right)
                                                             : PyNumber_Remainder(left, right));
    if (!quotient) return quotient;
    return Ref::steal(PyNumber_Float(quotient.get()));
  }
  return Ref();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arithmetic, comparisons, signs

Ref add(PyObject* left, PyObject* right, bool reuse) {
  return arithmetic(Arithmetic::add, left, right, PyNumber_Add, PyNumber_InPlaceAdd, true, reuse);
}

Ref subtract(PyObject* left, PyObject* right, bool reuse) {
  return arithmetic(Arithmetic::subtract, left, right, PyNumber_Subtract, PyNumber_InPlaceSubtract,
                    false, reuse);
}

Ref multiply(PyObject* left, PyObject* right, bool reuse) {
  return arithmetic(Arithmetic::multiply, left, right, PyNumber_Multiply, PyNumber_InPlaceMultiply,
                    true, reuse);
}

bool native_compare(int op, const Scalar& a, const Scalar& b, Scalar& out) {
  if (a.is_integer() && b.is_integer()) {
    out = Scalar::boolean(compare_values(a.i, b.i, op));
    return true;
  }
  if (a.is_number() && b.is_number() &&
      (a.is_real() || (a.i <= kExactInDouble && a.i >= -kExactInDouble)) &&
      (b.is_real() || (b.i <= kExactInDouble && b.i >= -kExactInDouble))) {
    out = Scalar::boolean(compare_values(a.as_double(), b.as_double(), op));
    return true;
  }
  return false;
}

PyObject* box_float64(double v) { return new_float64(v).release(); }

Scalar read_other(PyObject* o) {
  Scalar s;
  if (Py_IS_TYPE(o, &PyDoubleArrType_Type)) {
    s.type = Scalar::Type::float64;
    s.d = PyArrayScalar_VAL(o, Double);
  }
  return s;
}

bool native_division(Division kind, const Scalar& a, const Scalar& b, Scalar& out) {
  if (a.is_integer() && b.is_integer() && kind != Division::true_divide) {
    long long q = 0;
    if (!integer_division(kind, a.i, b.i, q)) return false;
    out = Scalar::real(static_cast<double>(q));
    return true;
  }
  auto divisible = [](const Scalar& s) { return s.is_number() || s.has_double(); };
  if (!divisible(a) || !divisible(b)) return false;
  bool numpy_reports = false;
  const double q = float_division(kind, a.as_double(), b.as_double(), numpy_reports);
  if (numpy_reports) return false;
  out = Scalar::real(std::isfinite(q) ? q : 0.0);
  return true;
}

Ref compare(PyObject* left, PyObject* right, int op) {
  Scalar out;
  if (native_compare(op, read(left), read(right), out)) return new_bool(out.i != 0);
  if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
    return Ref::steal(PyUnicode_RichCompare(left, right, op));
  }
  return Ref::steal(PyObject_RichCompare(left, right, op));
}

Ref negative(PyObject* value) {
  Scalar out;
  if (native_negative(read(value), out)) return Ref::steal(box(out));
  return Ref::steal(PyNumber_Negative(value));
}

Ref positive(PyObject* value) {
  // The host gives an int or a float back as it is, and a bool as the int of its value.
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) return Ref::borrow(value);
  if (PyBool_Check(value)) return Ref::steal(PyLong_FromLong(value == Py_True ? 1 : 0));
  return Ref::steal(PyNumber_Positive(value));
}

// ---------------------------------------------------------------------------------------------
// numpy's routines

bool NumpyRoutines::init() {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  struct {
    Ref* field;
    const char* name;
  } routines[] = {
      {&true_divide, "true_divide"}, {&floor_divide, "floor_divide"},
      {&remainder, "mod"},           {&logical_and, "logical_and"},
      {&logical_or, "logical_or"},   {&logical_not, "logical_not"},
      {&isfinite, "isfinite"},       {&array, "array"},
      {&errstate, "errstate"},
  };
  for (auto& r : routines) {
    *r.field = attr_text(numpy.get(), r.name);
    if (!*r.field) return false;
  }
  division_settings = Ref::steal(Py_BuildValue("{ssss}", "divide", "ignore", "invalid", "ignore"));
  if (!division_settings) return false;
  // numpy 2 keeps its error state in a context variable; where it is not confirmed as the one
  // numpy's loops read, np.errstate serves.
  return settings.setup();
}

// ---------------------------------------------------------------------------------------------
// Division

PyObject* ufunc_of(const NumpyRoutines& np, Division kind) {
  switch (kind) {
    case Division::true_divide: return np.true_divide.get();
    case Division::floor_divide: return np.floor_divide.get();
    default: return np.remainder.get();
  }
}

Ref divide(NumpyRoutines& np, Division kind, PyObject* left, PyObject* right, bool reuse) {
  if (Ref native = object_division(kind, left, right)) return native;
  if (PyErr_Occurred()) return Ref();
  // As numpy's "/" does, a quotient goes into the temporary only when that is inexact.
  const bool out =
      reuse && can_reuse(left, right) &&
      (kind != Division::true_divide || PyArray_ISFLOAT(reinterpret_cast<PyArrayObject*>(left)));
  return made_finite(np, guarded_call(np, ufunc_of(np, kind), left, right, out));
}

Ref fix_div_by_zero(NumpyRoutines& np, PyObject* div_func, PyObject* left, PyObject* right) {
  for (Division kind : {Division::true_divide, Division::floor_divide, Division::remainder}) {
    if (div_func == ufunc_of(np, kind)) return divide(np, kind, left, right);
  }
  return made_finite(np, guarded_call(np, div_func, left, right));
}

DivisionErrorState::DivisionErrorState(NumpyRoutines& np) : np_(np) {
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!no_args) return;
  PyObject* variable = np.settings.variable();
  if (variable == nullptr) {
    manager_ =
        Ref::steal(PyObject_Call(np.errstate.get(), no_args.get(), np.division_settings.get()));
    if (!manager_) return;
    Ref entered = call_method<"__enter__">(manager_.get());
    entered_ = static_cast<bool>(entered);
    return;
  }
  PyObject* current = nullptr;
  if (PyContextVar_Get(variable, nullptr, &current) < 0) return;
  Ref base = Ref::steal(current);
  const bool kept = np.extobj_derived && base.get() == np.extobj_base.get();
  // The state in force with the two reports off (made while `base` is in force).
  Ref derived = kept ? Ref::borrow(np.extobj_derived.get())
                     : Ref::steal(PyObject_Call(np.settings.maker(), no_args.get(),
                                                np.division_settings.get()));
  if (!derived) return;
  token_ = Ref::steal(PyContextVar_Set(variable, derived.get()));
  entered_ = static_cast<bool>(token_);
  if (!kept) {
    // Kept for the next division. The records they replace may hold a caller's handler, whose
    // release may run their code (a __del__ that solves again, say): they are released when the
    // guard is left, once the division is done.
    retired_base_ = std::exchange(np.extobj_base, std::move(base));
    retired_derived_ = std::exchange(np.extobj_derived, std::move(derived));
  }
}

DivisionErrorState::~DivisionErrorState() {
  if (entered_ && may_touch_interpreter() && !leave()) PyErr_WriteUnraisable(nullptr);
}

bool DivisionErrorState::leave() {
  if (!entered_) return true;
  entered_ = false;
  Ref pending = fetch_exception();
  bool ok;
  if (token_) {
    ok = PyContextVar_Reset(np_.settings.variable(), token_.get()) == 0;
    token_.reset();
  } else {
    Ref done = call_method<"__exit__">(manager_.get(), Py_None, Py_None, Py_None);
    ok = static_cast<bool>(done);
    manager_.reset();
  }
  if (!ok) {
    if (!pending) return false;
    PyErr_WriteUnraisable(nullptr);
  }
  retired_base_.reset();
  retired_derived_.reset();
  restore_exception(std::move(pending));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Logical and membership operators

Ref logical_and(NumpyRoutines& np, PyObject* left, PyObject* right) {
  if (PyArray_Check(left) || PyArray_Check(right)) return call2(np.logical_and.get(), left, right);
  int truth = PyObject_IsTrue(left);
  if (truth < 0) return Ref();
  return Ref::borrow(truth ? right : left);
}

Ref logical_or(NumpyRoutines& np, PyObject* left, PyObject* right) {
  if (PyArray_Check(left) || PyArray_Check(right)) return call2(np.logical_or.get(), left, right);
  int truth = PyObject_IsTrue(left);
  if (truth < 0) return Ref();
  return Ref::borrow(truth ? left : right);
}

Ref logical_not(NumpyRoutines& np, PyObject* value) {
  if (PyArray_Check(value)) return Ref::steal(PyObject_CallOneArg(np.logical_not.get(), value));
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return Ref();
  return new_bool(!truth);
}

// Arrays of booleans, numbers or texts, whose elements are numpy scalars.
bool plain_array(PyObject* o) {
  if (!PyArray_CheckExact(o)) return false;
  switch (PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o))->kind) {
    case 'b':
    case 'i':
    case 'u':
    case 'f':
    case 'U': return true;
    default: return false;
  }
}

// Whether a set of the scalars of `right` finds the host value (bool, int, float, str) of a
// cell of `left` exactly where it finds the cell's own scalar, warnings and errors included.
// A host number meets a numpy scalar as a number of the scalar's type, where two scalars meet
// in their common type: alike when the cell's type fits in the right's, when both are integers
// (numpy compares a host int of any size exactly), and for a float64 right. Otherwise a hash
// collision compares them apart: a float64 or a large int cell cast to float16 or float32
// overflows (with a warning) or rounds, and an int beyond a C long meets a bool with an
// OverflowError.
bool host_values_compare_alike(PyObject* left, PyObject* right) {
  PyArray_Descr* l = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(left));
  PyArray_Descr* r = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(right));
  if (l->kind == 'U' || r->kind == 'U') return l->kind == r->kind;
  if (PyArray_CanCastTypeTo(l, r, NPY_SAFE_CASTING)) return true;
  const bool left_integral = l->kind == 'b' || l->kind == 'i' || l->kind == 'u';
  if (r->kind == 'i' || r->kind == 'u') return left_integral;
  return r->kind == 'f' && r->type_num == NPY_DOUBLE && (left_integral || l->kind == 'f');
}

Ref within(PyObject* left, PyObject* right, bool negate) {
  return Ref::steal(guarded([&]() -> PyObject* {
    Ref container = PyArray_Check(right) ? Ref::steal(PySet_New(right)) : Ref::borrow(right);
    if (!container) return nullptr;
    if (!PyArray_Check(left)) {
      int found = PySequence_Contains(container.get(), left);
      if (found < 0) return nullptr;
      return new_bool((found != 0) != negate).release();
    }
    // One answer per element along the first axis, gathered, then made one array as
    // np.array(list of bools) makes it (float64 when there is none).
    auto* cells = reinterpret_cast<PyArrayObject*>(left);
    std::vector<npy_bool> answers;
    if (PyArray_NDIM(cells) > 0) answers.reserve(static_cast<size_t>(PyArray_DIM(cells, 0)));
    if (PyArray_NDIM(cells) == 1 && plain_array(left) && plain_array(right) &&
        host_values_compare_alike(left, right)) {
      // The cells are read as host values (much cheaper to make than numpy scalars).
      char* cell = static_cast<char*>(PyArray_DATA(cells));
      const npy_intp stride = PyArray_STRIDE(cells, 0);
      for (npy_intp i = 0, n = PyArray_DIM(cells, 0); i < n; ++i, cell += stride) {
        Ref element = Ref::steal(PyArray_GETITEM(cells, cell));
        if (!element) return nullptr;
        int found = PySet_Contains(container.get(), element.get());
        if (found < 0) return nullptr;
        answers.push_back(static_cast<npy_bool>((found != 0) != negate));
      }
    } else {
      Ref elements = Ref::steal(PyObject_GetIter(left));
      if (!elements) return nullptr;
      while (Ref element = Ref::steal(PyIter_Next(elements.get()))) {
        int found = PySequence_Contains(container.get(), element.get());
        if (found < 0) return nullptr;
        answers.push_back(static_cast<npy_bool>((found != 0) != negate));
      }
      if (PyErr_Occurred()) return nullptr;
    }
    npy_intp n = static_cast<npy_intp>(answers.size());
    PyObject* out = PyArray_SimpleNew(1, &n, n == 0 ? NPY_DOUBLE : NPY_BOOL);
    if (out != nullptr && n > 0) {
      std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), answers.data(),
                  answers.size() * sizeof(npy_bool));
    }
    return out;
  }));
}

}  // namespace qx::expression::ops
