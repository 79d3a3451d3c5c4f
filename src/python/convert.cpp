#include "python/convert.hpp"

#include <cstring>

#include "core/path.hpp"
#include "core/utf8.hpp"

namespace velm::py {

std::string type_name(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

PyObject* text_to_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void set_error(PyObject* type, std::string_view text) {
  // The whole text, NUL bytes included: a message often quotes a key or a path
  // that holds one.
  Ref message(text_to_str(text));
  if (message) PyErr_SetObject(type, message.get());
}

void add_processing_note(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + name + "'";
    Ref result(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // Interpreters without exception notes: raise the exception as it is.
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

namespace {

void raise_not_instance(PyObject* obj, const char* expected) {
  std::string message = "'" + type_name(obj) + "' object is not an instance of '" + expected + "'";
  set_error(PyExc_TypeError, message);
}

// UTF-8 bytes of a str, or null with UnicodeEncodeError set (lone surrogates).
const char* str_utf8(PyObject* str, Py_ssize_t& size) { return PyUnicode_AsUTF8AndSize(str, &size); }

}  // namespace

std::optional<std::vector<std::string>> paths_from_files(PyObject* files) {
  auto fail = []() -> std::optional<std::vector<std::string>> {
    add_processing_note("files");
    return std::nullopt;
  };
  if (PyUnicode_Check(files)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` into a sequence of paths; pass a list of paths");
    return fail();
  }
  if (!PySequence_Check(files)) {
    raise_not_instance(files, "Sequence");
    return fail();
  }
  std::vector<std::string> paths;
  Py_ssize_t length = PySequence_Size(files);
  if (length < 0) {
    PyErr_Clear();
  } else {
    paths.reserve(static_cast<std::size_t>(length));
  }
  Ref iterator(PyObject_GetIter(files));
  if (!iterator) return fail();
  while (Ref item{PyIter_Next(iterator.get())}) {
    Ref path(PyOS_FSPath(item.get()));
    if (!path) return fail();
    if (!PyUnicode_Check(path.get())) {
      raise_not_instance(path.get(), "str");
      return fail();
    }
    Ref encoded(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return fail();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return fail();
    // The system would stop reading the name at the NUL and open another file.
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return fail();
    }
    paths.emplace_back(data, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) return fail();
  return paths;
}

std::optional<bool> flag_from_python(PyObject* flag) {
  auto fail = []() -> std::optional<bool> {
    add_processing_note("interpolate");
    return std::nullopt;
  };
  if (Py_TYPE(flag) == &PyBool_Type) return flag == Py_True;

  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(flag));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  if (!module) PyErr_Clear();
  std::string name = type_name(flag);
  bool numpy_bool = module && PyUnicode_Check(module.get()) &&
                    PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                    (name == "bool_" || name == "bool");
  if (numpy_bool) {
    Ref method(PyObject_GetAttrString(type, "__bool__"));
    if (!method) {
      PyErr_Clear();
      std::string message = "object of type '" + name + "' does not define a '__bool__' conversion";
      set_error(PyExc_TypeError, message);
      return fail();
    }
    Ref result(PyObject_CallFunctionObjArgs(method.get(), flag, nullptr));
    if (!result) return fail();
    int truth = PyObject_IsTrue(result.get());
    if (truth < 0) return fail();
    return truth == 1;
  }
  if (flag == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'bool'");
  } else {
    raise_not_instance(flag, "bool");
  }
  return fail();
}

namespace {

constexpr std::size_t kMaxOverrideDepth = 128;

class OverrideReader {
 public:
  std::optional<Value> convert(PyObject* obj) {
    if (obj == Py_None) return Value();
    if (Py_TYPE(obj) == &PyBool_Type) return Value(obj == Py_True);
    if (PyLong_Check(obj)) return integer(obj);
    if (PyFloat_Check(obj)) {
      double v = PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
      return Value::from_float(v);
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* text = str_utf8(obj, size);
      if (text == nullptr) return std::nullopt;
      return Value::string(std::string_view(text, static_cast<std::size_t>(size)));
    }
    if (PyDict_Check(obj)) return container(obj, true);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return container(obj, false);
    std::string message = "override: `" + display_path(path_) + "` is a " + type_name(obj) +
                          ", which has no place in a config";
    set_error(PyExc_TypeError, message);
    return std::nullopt;
  }

 private:
  std::optional<Value> integer(PyObject* obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow == 0) return Value::from_int(v);
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Value::from_uint(u);
      PyErr_Clear();
    }
    std::string message = "override: integer at `" + display_path(path_) + "` does not fit in 64 bits";
    set_error(PyExc_ValueError, message);
    return std::nullopt;
  }

  std::optional<Value> container(PyObject* obj, bool is_dict) {
    for (PyObject* open : open_) {
      if (open == obj) {
        std::string message =
            "override: `" + display_path(path_) + "` refers back to a value that contains it (a cycle)";
        set_error(PyExc_ValueError, message);
        return std::nullopt;
      }
    }
    if (open_.size() >= kMaxOverrideDepth) {
      std::string message = "override: nests deeper than " + std::to_string(kMaxOverrideDepth) + " levels";
      set_error(PyExc_ValueError, message);
      return std::nullopt;
    }
    open_.push_back(obj);
    std::optional<Value> result = is_dict ? dict(obj) : array(obj);
    open_.pop_back();
    return result;
  }

  std::optional<Value> dict(PyObject* obj) {
    Py_ssize_t size = PyDict_Size(obj);
    Object out;
    out.reserve(static_cast<std::size_t>(size));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_Check(key) ? str_utf8(key, key_size) : nullptr;
      if (key_text == nullptr) {
        PyErr_Clear();
        std::string message =
            "override: keys must be str, got " + type_name(key) + " under `" + display_path(path_) + "`";
        set_error(PyExc_TypeError, message);
        return std::nullopt;
      }
      std::string_view key_view(key_text, static_cast<std::size_t>(key_size));
      // Converting the value may run Python code that changes the dict; the
      // iteration cannot go on safely then.
      Py_INCREF(key);
      Py_INCREF(value);
      Ref key_ref(key), value_ref(value);
      path_.emplace_back(std::string(key_view));
      std::optional<Value> converted = convert(value);
      path_.pop_back();
      if (!converted) return std::nullopt;
      if (PyDict_Size(obj) != size) {
        mutated_ = "dictionary changed size during iteration";
        return std::nullopt;
      }
      out.insert(key_view, std::move(*converted));
    }
    return Value::object(std::move(out));
  }

  std::optional<Value> array(PyObject* obj) {
    Array items;
    Py_ssize_t size = PyObject_Size(obj);
    if (size >= 0) items.reserve(static_cast<std::size_t>(size));
    else PyErr_Clear();
    Ref iterator(PyObject_GetIter(obj));
    if (!iterator) return std::nullopt;
    std::uint64_t index = 0;
    while (Ref item{PyIter_Next(iterator.get())}) {
      path_.emplace_back(index++);
      std::optional<Value> converted = convert(item.get());
      path_.pop_back();
      if (!converted) return std::nullopt;
      items.push_back(std::move(*converted));
    }
    if (PyErr_Occurred()) return std::nullopt;
    return Value::array(std::move(items));
  }

 public:
  const char* mutated_ = nullptr;

 private:
  Path path_;
  std::vector<PyObject*> open_;
};

}  // namespace

std::optional<Value> document_from_override(PyObject* dict) {
  OverrideReader reader;
  std::optional<Value> doc = reader.convert(dict);
  if (!doc && reader.mutated_ != nullptr) raise_internal_fault(reader.mutated_);
  return doc;
}

namespace {

// Builds the Python objects of one document. Object keys repeat across a
// document (every element of an array of tables has the same ones), so short
// keys are made once and reused: one str allocation and one hash per distinct key.
class PythonBuilder {
 public:
  PythonBuilder() : slots_(kSlots) {}
  ~PythonBuilder() {
    for (Slot& slot : slots_) Py_XDECREF(slot.str);
  }

  PyObject* build(Value& value) {
    switch (value.kind()) {
      case Kind::Null: Py_RETURN_NONE;
      case Kind::Bool:
        if (value.as_bool()) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      case Kind::Number: {
        Number n = value.as_number();
        switch (n.repr) {
          case Number::Repr::Int: return PyLong_FromLongLong(n.i);
          case Number::Repr::UInt: return PyLong_FromUnsignedLongLong(n.u);
          case Number::Repr::Float: return PyFloat_FromDouble(n.f);
        }
        return nullptr;
      }
      case Kind::String:
      case Kind::Datetime: {
        std::string_view text = value.as_text();
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
      }
      case Kind::Array: {
        Array& items = value.as_array();
        Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyObject* item = build(items[i]);
          if (item == nullptr) return nullptr;
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
        }
        return list.release();
      }
      case Kind::Object: {
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (Entry& e : value.as_object().entries()) {
          // A new reference: building the value may evict the key from the cache.
          Ref key(key_str(e.key.view()));
          if (!key) return nullptr;
          Ref item(build(e.value));
          if (!item) return nullptr;
          if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
        }
        return dict.release();
      }
    }
    return nullptr;
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  static constexpr std::size_t kMaxCachedKey = 48;

  struct Slot {
    PyObject* str = nullptr;
    std::uint64_t hash = 0;
    std::size_t size = 0;
    char bytes[kMaxCachedKey];
  };

  // A new reference to a str for `key`.
  PyObject* key_str(std::string_view key) {
    if (key.size() > kMaxCachedKey) {
      return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
    }
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    Slot& slot = slots_[h & (kSlots - 1)];
    if (slot.str != nullptr && slot.hash == h && slot.size == key.size() &&
        std::memcmp(slot.bytes, key.data(), key.size()) == 0) {
      Py_INCREF(slot.str);
      return slot.str;
    }
    PyObject* str = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
    if (str == nullptr) return nullptr;
    Py_XDECREF(slot.str);
    slot.str = str;
    slot.hash = h;
    slot.size = key.size();
    std::memcpy(slot.bytes, key.data(), key.size());
    Py_INCREF(str);
    return str;
  }

  std::vector<Slot> slots_;
};

}  // namespace

PyObject* value_to_python(Value value) {
  // Building cannot make reference cycles, so the collector has nothing to find
  // while a large document turns into millions of containers.
  int gc_was_enabled = PyGC_Disable();
  PyObject* result = PythonBuilder().build(value);
  if (gc_was_enabled) PyGC_Enable();
  return result;
}

}  // namespace velm::py
