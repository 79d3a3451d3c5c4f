// The limited C API of the interpreter, and a small owner of strong references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

namespace velm::py {

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  void reset(PyObject* obj = nullptr) noexcept {
    PyObject* old = obj_;
    obj_ = obj;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// The `__name__` of the object's type ("int", "set", "Decimal").
std::string type_name(PyObject* obj);
// Raises the internal-fault exception (derived directly from BaseException).
void raise_internal_fault(const char* message);

// A str from UTF-8 bytes that may be invalid (replaced by U+FFFD).
PyObject* text_to_str(std::string_view text);
// Raises `type` with `text` as its message, read as UTF-8 (invalid bytes as U+FFFD).
void set_error(PyObject* type, std::string_view text);

}  // namespace velm::py
