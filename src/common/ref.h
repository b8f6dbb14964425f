// Owned references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace qx {

namespace detail {
// Set by an exit callback once the interpreter starts finalising (see watch_interpreter_exit).
inline std::atomic<bool> interpreter_exiting{false};
}  // namespace detail

// Whether this thread may touch the interpreter (reference counts, its thread state). False
// only on a thread that the finalising interpreter is ending: CPython ends such a thread with
// pthread_exit where it would take the GIL back, and the unwinding that follows runs the
// destructors of the C++ frames it crosses without the GIL. Those destructors leave objects
// and the thread state alone (the references leak, as they do in the C frames around them).
// Until the interpreter exits this is one relaxed load.
inline bool may_touch_interpreter() {
  return !detail::interpreter_exiting.load(std::memory_order_relaxed) || PyGILState_Check();
}

// Owns one strong reference. Ref::steal adopts a new reference from the C API;
// Ref::borrow takes a new reference to a borrowed one.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) {
    Py_XSETREF(p_, std::exchange(o.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Not noexcept: dropping a last reference can run a caller's __del__, which can release the
  // GIL, and a thread the exiting interpreter ends there unwinds out of this destructor.
  ~Ref() noexcept(false) {
    if (p_ != nullptr && may_touch_interpreter()) Py_DECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  // A new strong reference to the same object, for handing out while keeping ours.
  [[nodiscard]] PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }
  void reset() { Py_CLEAR(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A growable array of values that own references (Ref, or pairs and structs holding Refs),
// where std::vector would hold them. std::vector's destructor, clear() and move assignment are
// noexcept: a thread that the exiting interpreter ends inside an element's destructor (a
// caller's __del__ that releases the GIL, see ~Ref) would terminate the process there. Here
// that unwinding passes on; the elements not yet dropped then stay, with the storage, leaked as
// the process ends. Elements are dropped last first, each counted out before its destructor
// runs, so the array stays whole whatever an element's destructor does.
//
// Its operations mean what std::vector's of the same names do.
template <class T>
class RefVector {
 public:
  RefVector() = default;
  // n value-initialised elements.
  explicit RefVector(size_t n) { resize(n); }
  RefVector(RefVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  // Takes o's elements first, then drops its own.
  RefVector& operator=(RefVector&& o) {
    RefVector old(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }
  RefVector(const RefVector&) = delete;
  RefVector& operator=(const RefVector&) = delete;
  ~RefVector() noexcept(false) {
    clear();
    free_storage();
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) move_to(std::allocator<T>().allocate(n), n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity_) {
      std::construct_at(data_ + size_, std::forward<Args>(args)...);
    } else {
      const size_t capacity = capacity_ == 0 ? 1 : 2 * capacity_;
      T* fresh = std::allocator<T>().allocate(capacity);
      // Made before the elements move: `args` may refer to one of them.
      try {
        std::construct_at(fresh + size_, std::forward<Args>(args)...);
      } catch (...) {
        std::allocator<T>().deallocate(fresh, capacity);
        throw;
      }
      move_to(fresh, capacity);
    }
    return data_[size_++];
  }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() { std::destroy_at(data_ + --size_); }
  void clear() {
    while (size_ > 0) pop_back();
  }
  void resize(size_t n) {
    while (size_ > n) pop_back();
    reserve(n);
    for (; size_ < n; ++size_) std::construct_at(data_ + size_);
  }

 private:
  // Moves the elements into `fresh` (room for `capacity`) and frees the old storage.
  void move_to(T* fresh, size_t capacity) {
    // (std::is_nothrow_move_constructible also counts the destructor, which may throw.)
    static_assert(noexcept(::new (std::declval<void*>()) T(std::declval<T>())));
    for (size_t i = 0; i < size_; ++i) {
      std::construct_at(fresh + i, std::move(data_[i]));
      std::destroy_at(data_ + i);  // moved from: holds no reference
    }
    free_storage();
    data_ = fresh;
    capacity_ = capacity;
  }
  void free_storage() {
    if (data_ != nullptr) std::allocator<T>().deallocate(data_, capacity_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace qx
