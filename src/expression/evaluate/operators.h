// The operations behind the operator node kinds, applied to values: what the evaluator does
// once it has evaluated a node's operands. Every function returns a new reference, or null
// with an exception set.
//
// Host scalars (int, float, bool, str) are computed here where the result is exactly what the
// host's own operator gives; everything else goes to the host's operator protocol
// (PyNumber_*, PyObject_RichCompare), which hands arrays and numpy scalars to numpy.
//
// The division operators call numpy's true_divide, floor_divide and remainder through the
// division guard: numpy's error state has division by zero and invalid values ignored for the
// span of the call, a scalar result becomes a host float (0.0 when it is not finite) and an
// array result has its non-finite cells set to 0.0 in place. Host scalars are divided here as
// numpy divides them; where numpy would raise its overflow or underflow condition (which the
// caller's error state decides on), numpy itself computes the value.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>

#include "common/numpy.h"
#include "common/ref.h"

namespace qx::expression::ops {

// A scalar as the native paths read it: a host int that fits 64 bits, a bool (which the
// host's int operations take as 0 or 1), a larger int, a float, or numpy's float64 (whose
// additions, subtractions, multiplications and negation give float64 results, and whose
// division under the guard gives a host float as a float's would). The
// compiled program (evaluator_program.h) keeps its values in this form between steps.
struct Scalar {
  enum class Type : unsigned char { other, integer, boolean, big, real, float64 };
  Type type = Type::other;
  long long i = 0;  // integer, boolean
  double d = 0;     // real, float64

  bool is_integer() const noexcept { return type == Type::integer || type == Type::boolean; }
  // A host number whose operations the native kernels compute.
  bool is_number() const { return is_integer() || type == Type::real; }
  bool is_real() const noexcept { return type == Type::real; }
  bool is_big() const noexcept { return type == Type::big; }
  bool is_int_like() const { return is_integer() || type == Type::big; }
  bool has_double() const noexcept { return type == Type::real || type == Type::float64; }
  // The value as a double: exact for floats, correctly rounded for ints (as the host and numpy
  // convert them).
  double as_double() const { return has_double() ? d : static_cast<double>(i); }

  static Scalar real(double v) noexcept { return {Type::real, 0, v}; }
  static Scalar integer(long long v) noexcept { return {Type::integer, v, 0}; }
  static Scalar boolean(bool v) noexcept { return {Type::boolean, v ? 1 : 0, 0}; }
};

// numpy's float64 scalars; `other` for everything else.
Scalar read_other(PyObject* o);

inline Scalar read(PyObject* o) {
  Scalar s;
  if (PyFloat_CheckExact(o)) {
    s.type = Scalar::Type::real;
    s.d = PyFloat_AS_DOUBLE(o);
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    s.i = PyLong_AsLongLongAndOverflow(o, &overflow);  // cannot fail on an int
    s.type = overflow != 0 ? Scalar::Type::big : Scalar::Type::integer;
  } else if (PyBool_Check(o)) {
    s.type = Scalar::Type::boolean;
    s.i = o == Py_True ? 1 : 0;
  } else if (Py_TYPE(o)->tp_as_number != nullptr) {
    return read_other(o);  // a number of another type, numpy's float64 among them
  }
  return s;
}

// The host object of a scalar computed natively (integer, boolean or real): a new reference,
// or null with an exception set.
// numpy's float64 scalar of `v`: a new reference, or null with an exception set.
PyObject* box_float64(double v);

inline PyObject* box(const Scalar& s) {
  switch (s.type) {
    case Scalar::Type::real: return PyFloat_FromDouble(s.d);
    case Scalar::Type::float64: return box_float64(s.d);
    case Scalar::Type::boolean: return Py_NewRef(s.i ? Py_True : Py_False);
    default: return PyLong_FromLongLong(s.i);
  }
}

// The host's truth of a scalar that read() recognised (not `other`).
inline bool truth(const Scalar& s) { return s.has_double() ? s.d != 0 : s.is_big() || s.i != 0; }

// The native kernels behind the operators: each computes the host's own result for two
// scalars where it can (true, `out` set) and leaves the rest to the host or numpy (false).
// Results are never `big` or `other`.
enum class Arithmetic { add, subtract, multiply };

inline bool native_arithmetic(Arithmetic op, const Scalar& a, const Scalar& b, Scalar& out) {
  if (a.is_integer() && b.is_integer()) {
    long long v = 0;
    const bool overflow = op == Arithmetic::add        ? __builtin_add_overflow(a.i, b.i, &v)
                          : op == Arithmetic::subtract ? __builtin_sub_overflow(a.i, b.i, &v)
                                                       : __builtin_mul_overflow(a.i, b.i, &v);
    if (overflow) return false;
    out = Scalar::integer(v);
    return true;
  }
  const bool numpy = a.type == Scalar::Type::float64 || b.type == Scalar::Type::float64;
  auto operand = [numpy](const Scalar& s) { return s.is_number() || (numpy && s.has_double()); };
  if (!operand(a) || !operand(b)) return false;
  const double x = a.as_double();
  const double y = b.as_double();
  const double r = op == Arithmetic::add ? x + y : op == Arithmetic::subtract ? x - y : x * y;
  if (!numpy) {
    out = Scalar::real(r);
    return true;
  }
  // With a float64 operand numpy computes in float64 and gives a float64 (an int or a bool
  // operand read as a double). Where it could raise an overflow, invalid-value or underflow
  // condition, which its error state turns into warnings or errors, it computes the value.
  const bool tiny =
      r == 0 ? op == Arithmetic::multiply && x != 0 && y != 0 : std::fabs(r) < DBL_MIN;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(r) || tiny) return false;
  out = {Scalar::Type::float64, 0, r};
  return true;
}

// `op` one of Py_LT ... Py_GE; the result is a boolean.
bool native_compare(int op, const Scalar& a, const Scalar& b, Scalar& out);

// -value.
inline bool native_negative(const Scalar& a, Scalar& out) {
  if (a.is_integer() && a.i != LLONG_MIN) {
    out = Scalar::integer(-a.i);
    return true;
  }
  if (!a.has_double()) return false;
  out = {a.type, 0, -a.d};  // numpy's float64 negates to a float64, with no condition
  return true;
}

// What the operators use of numpy: its routines, looked up once when the interpreter module
// loads, and what the division guard keeps of numpy's error state.
struct NumpyRoutines {
  Ref true_divide, floor_divide, remainder;  // true_divide, floor_divide, mod
  Ref logical_and, logical_or, logical_not, isfinite;
  Ref array;                        // np.array
  NumpySettings settings;           // numpy's context variable of the error state, and its maker
  Ref errstate;                     // np.errstate, where the context variable is unknown
  Ref division_settings;            // {"divide": "ignore", "invalid": "ignore"}
  Ref extobj_base, extobj_derived;  // the last state seen and the guard's state made from it

  // Looks the routines up; false with an exception set.
  bool init();

  template <class F>
  void refs(F&& f) {
    for (Ref* r :
         {&true_divide, &floor_divide, &remainder, &logical_and, &logical_or, &logical_not,
          &isfinite, &array, &errstate, &division_settings, &extobj_base, &extobj_derived}) {
      f(*r);
    }
    settings.refs(f);
  }
};

// `reuse`: the caller holds the only references it took to the operands, so an operand array
// that nothing else references is a temporary whose memory may take the result, as numpy does
// for temporaries of Python code (same conditions: the result is the same array either way).
Ref add(PyObject* left, PyObject* right, bool reuse = false);       // left + right
Ref subtract(PyObject* left, PyObject* right, bool reuse = false);  // left - right
Ref multiply(PyObject* left, PyObject* right, bool reuse = false);  // left * right
// The host comparison `left <op> right`, op one of Py_LT ... Py_GE.
Ref compare(PyObject* left, PyObject* right, int op);
Ref negative(PyObject* value);  // -value
Ref positive(PyObject* value);  // +value

enum class Division { true_divide, floor_divide, remainder };

// "/", "//" and "%" of two scalars under the division guard, as numpy's loops compute them:
// always a real, 0.0 where the quotient is not finite. False where numpy must compute it (it
// would report an overflow or underflow, or an int does not fit its loops). numpy's float64
// takes part like a float: the guard's routines read both alike.
bool native_division(Division kind, const Scalar& a, const Scalar& b, Scalar& out);

// numpy's routine for each: true_divide, floor_divide, mod.
PyObject* ufunc_of(const NumpyRoutines& np, Division kind);

// "/", "//" and "%" under the division guard (`reuse` as for add).
Ref divide(NumpyRoutines& np, Division kind, PyObject* left, PyObject* right, bool reuse = false);
// The guard itself around any callable: div_func(left, right) with numpy's division-by-zero
// and invalid-value reports off, then the result made finite as above.
Ref fix_div_by_zero(NumpyRoutines& np, PyObject* div_func, PyObject* left, PyObject* right);

// `and` / `or` / `not`: numpy's logical_and / logical_or / logical_not when an operand is an
// array, else the host's operator (`and` and `or` give one of their operands).
Ref logical_and(NumpyRoutines& np, PyObject* left, PyObject* right);
Ref logical_or(NumpyRoutines& np, PyObject* left, PyObject* right);
Ref logical_not(NumpyRoutines& np, PyObject* value);

// `in` / `not in`: an array on the right is first made a set of its elements; an array on
// the left gives an array of the answers for its elements (along the first axis).
Ref within(PyObject* left, PyObject* right, bool negate);

// numpy's error state with division by zero and invalid values ignored, from construction to
// leave() (or destruction). numpy keeps its error state in a context variable: the guard sets
// a derived state and resets the variable on every path, as `np.errstate` does.
class DivisionErrorState {
 public:
  explicit DivisionErrorState(NumpyRoutines& np);
  ~DivisionErrorState();
  DivisionErrorState(const DivisionErrorState&) = delete;
  DivisionErrorState& operator=(const DivisionErrorState&) = delete;

  // False (with an exception set) when the state could not be set.
  bool entered() const noexcept { return entered_; }
  // Restores the previous state, keeping an exception that is pending; false with an
  // exception set when restoring fails.
  bool leave();

 private:
  NumpyRoutines& np_;
  Ref token_;                           // from the context variable
  Ref manager_;                         // an np.errstate when numpy offers no context variable
  Ref retired_base_, retired_derived_;  // the records the guard replaced, released on leaving
  bool entered_ = false;
};

}  // namespace qx::expression::ops
