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

// Converts the override dict. The open containers are kept on a stack of their
// own, so a dict 128 levels deep needs no more machine stack than a flat one.
class OverrideReader {
 public:
  std::optional<Value> convert_all(PyObject* top) {
    Value value;
    Step step = convert(top, value);
    if (step == Step::Failed) return std::nullopt;
    if (step == Step::Done) return value;
    for (;;) {
      const std::size_t depth = frames_.size();
      Frame& f = frames_.back();
      step = f.is_dict ? fill_dict(f) : fill_array(f);
      if (step == Step::Failed) return std::nullopt;
      if (step == Step::Opened) continue;
      // The top container is complete: it is the value of its parent's current entry.
      value = std::move(frames_.back().out);
      frames_.pop_back();
      if (depth == 1) return value;
      if (!add(frames_.back(), std::move(value))) return std::nullopt;
    }
  }

  const char* mutated_ = nullptr;
  const char* name_ = "override";  // the argument the dict was given as, for messages

 private:
  enum class Step : std::uint8_t { Done, Opened, Failed };

  // A dict, list or tuple whose conversion is under way.
  struct Frame {
    Ref obj;
    bool is_dict = false;
    Py_ssize_t pos = 0;         // dict: where PyDict_Next resumes
    Py_ssize_t size = 0;        // dict: its size when the visit began
    Ref key;                    // dict: the key whose value is being converted
    std::string_view key_text;  // its UTF-8 text, owned by `key`
    Ref iterator;               // list or tuple
    std::uint64_t index = 0;    // list or tuple: position of the next element
    Value out;                  // what is converted so far
  };

  // Converts the entries of a dict until one of them opens a container (the
  // frame then holds its key) or the dict is done.
  Step fill_dict(Frame& f) {
    PyObject* const dict = f.obj.get();
    PyObject *key, *item;
    while (PyDict_Next(dict, &f.pos, &key, &item)) {
      Py_ssize_t key_size = 0;
      const char* key_text = PyUnicode_Check(key) ? str_utf8(key, key_size) : nullptr;
      if (key_text == nullptr) {
        PyErr_Clear();
        std::string message =
            std::string(name_) + ": keys must be str, got " + type_name(key) + " under `" + display_path(path_) + "`";
        set_error(PyExc_TypeError, message);
        return Step::Failed;
      }
      // Converting the value may run Python code that changes the dict; the
      // iteration cannot go on safely then. The frame keeps the key alive
      // until its value is inserted.
      Py_INCREF(key);
      Py_INCREF(item);
      f.key.reset(key);
      f.key_text = std::string_view(key_text, static_cast<std::size_t>(key_size));
      Ref item_ref(item);
      path_.emplace_back(std::string(f.key_text));
      Value value;
      const Step step = convert(item, value);
      if (step != Step::Done) return step;  // an opened container may have moved `f`
      if (!add(f, std::move(value))) return Step::Failed;
    }
    return Step::Done;
  }

  // Converts the elements of a list or tuple until one of them opens a
  // container or the iteration ends.
  Step fill_array(Frame& f) {
    PyObject* const iterator = f.iterator.get();
    while (Ref item{PyIter_Next(iterator)}) {
      path_.emplace_back(f.index++);
      Value value;
      const Step step = convert(item.get(), value);
      if (step != Step::Done) return step;  // an opened container may have moved `f`
      path_.pop_back();
      f.out.as_array().push_back(std::move(value));
    }
    if (PyErr_Occurred()) return Step::Failed;
    return Step::Done;
  }

  // Stores the converted value of the current entry of `f`.
  bool add(Frame& f, Value value) {
    path_.pop_back();
    if (!f.is_dict) {
      f.out.as_array().push_back(std::move(value));
      return true;
    }
    if (PyDict_Size(f.obj.get()) != f.size) {
      mutated_ = "dictionary changed size during iteration";
      return false;
    }
    f.out.as_object().insert(f.key_text, std::move(value));
    f.key.reset();
    return true;
  }

  // Converts a scalar into `out`, or opens a container on the frame stack (its
  // value comes when its frame completes).
  Step convert(PyObject* obj, Value& out) {
    if (obj == Py_None) return Step::Done;  // `out` is null already
    if (Py_TYPE(obj) == &PyBool_Type) {
      out = Value(obj == Py_True);
      return Step::Done;
    }
    if (PyLong_Check(obj)) {
      std::optional<Value> v = integer(obj);
      if (!v) return Step::Failed;
      out = std::move(*v);
      return Step::Done;
    }
    if (PyFloat_Check(obj)) {
      double v = PyFloat_AsDouble(obj);
      if (v == -1.0 && PyErr_Occurred()) return Step::Failed;
      out = Value::from_float(v);
      return Step::Done;
    }
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* text = str_utf8(obj, size);
      if (text == nullptr) return Step::Failed;
      out = Value::string(std::string_view(text, static_cast<std::size_t>(size)));
      return Step::Done;
    }
    if (PyDict_Check(obj)) return open(obj, true);
    if (PyList_Check(obj) || PyTuple_Check(obj)) return open(obj, false);
    std::string message = std::string(name_) + ": `" + display_path(path_) + "` is a " + type_name(obj) +
                          ", which has no place in a config";
    set_error(PyExc_TypeError, message);
    return Step::Failed;
  }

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
    std::string message = std::string(name_) + ": integer at `" + display_path(path_) + "` does not fit in 64 bits";
    set_error(PyExc_ValueError, message);
    return std::nullopt;
  }

  Step open(PyObject* obj, bool is_dict) {
    for (const Frame& open : frames_) {
      if (open.obj.get() == obj) {
        std::string message =
            std::string(name_) + ": `" + display_path(path_) + "` refers back to a value that contains it (a cycle)";
        set_error(PyExc_ValueError, message);
        return Step::Failed;
      }
    }
    if (frames_.size() >= kMaxOverrideDepth) {
      std::string message = std::string(name_) + ": nests deeper than " + std::to_string(kMaxOverrideDepth) + " levels";
      set_error(PyExc_ValueError, message);
      return Step::Failed;
    }
    Py_INCREF(obj);
    Frame f;
    f.obj.reset(obj);
    f.is_dict = is_dict;
    if (is_dict) {
      f.size = PyDict_Size(obj);
      Object out;
      out.reserve(static_cast<std::size_t>(f.size));
      f.out = Value::object(std::move(out));
    } else {
      Array items;
      Py_ssize_t size = PyObject_Size(obj);
      if (size >= 0) items.reserve(static_cast<std::size_t>(size));
      else PyErr_Clear();
      f.iterator.reset(PyObject_GetIter(obj));
      if (!f.iterator) return Step::Failed;
      f.out = Value::array(std::move(items));
    }
    frames_.push_back(std::move(f));
    return Step::Opened;
  }

  Path path_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<Value> document_from_override(PyObject* dict, const char* name) {
  OverrideReader reader;
  reader.name_ = name;
  std::optional<Value> doc = reader.convert_all(dict);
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

  // A new reference to the Python form of `root`, or null with an exception set.
  // The open containers are kept on a stack of their own, so a document
  // kMaxNesting levels deep needs no more machine stack than a flat one.
  PyObject* build(Value& root) {
    if (!root.is_array() && !root.is_object()) return scalar(root);
    if (!open(root)) return nullptr;
    for (;;) {
      const std::size_t depth = stack_.size();
      Frame& f = stack_.back();
      const Step step = f.value->is_object() ? fill_dict(f) : fill_list(f);
      if (step == Step::Failed) return nullptr;
      if (step == Step::Opened) continue;
      // The top container is complete: it is the value of its parent's current entry.
      PyObject* done = stack_.back().container.release();
      stack_.pop_back();
      if (depth == 1) return done;
      Frame& parent = stack_.back();
      if (parent.value->is_array()) {
        PyList_SetItem(parent.container.get(), static_cast<Py_ssize_t>(parent.next - 1), done);  // steals
      } else {
        Ref item(done);
        if (PyDict_SetItem(parent.container.get(), parent.key.get(), item.get()) < 0) return nullptr;
        parent.key.reset();
      }
    }
  }

 private:
  // A container being built: the next entry to build and the key it goes under.
  struct Frame {
    Value* value;
    Ref container;
    std::size_t next = 0;
    Ref key;
  };

  enum class Step : std::uint8_t { Done, Opened, Failed };

  bool open(Value& value) {
    Ref container(value.is_array() ? PyList_New(static_cast<Py_ssize_t>(value.as_array().size())) : PyDict_New());
    if (!container) return false;
    stack_.push_back(Frame{&value, std::move(container), 0, Ref()});
    return true;
  }

  // Builds the elements of an array until one of them is a container (opened
  // on the stack) or the array is done. `f` is not used once a frame is opened.
  Step fill_list(Frame& f) {
    Array& items = f.value->as_array();
    for (std::size_t i = f.next; i < items.size(); ++i) {
      Value& item = items[i];
      if (item.is_array() || item.is_object()) {
        f.next = i + 1;
        return open(item) ? Step::Opened : Step::Failed;
      }
      PyObject* built = scalar(item);
      if (built == nullptr) return Step::Failed;
      PyList_SetItem(f.container.get(), static_cast<Py_ssize_t>(i), built);  // steals
    }
    f.next = items.size();
    return Step::Done;
  }

  // The same for the entries of an object; the frame keeps the key of an
  // entry whose value is opened.
  Step fill_dict(Frame& f) {
    auto& entries = f.value->as_object().entries();
    for (std::size_t i = f.next; i < entries.size(); ++i) {
      Entry& e = entries[i];
      // A new reference: building the value may evict the key from the cache.
      Ref key(key_str(e.key.view()));
      if (!key) return Step::Failed;
      if (e.value.is_array() || e.value.is_object()) {
        f.next = i + 1;
        f.key = std::move(key);
        return open(e.value) ? Step::Opened : Step::Failed;
      }
      Ref item(scalar(e.value));
      if (!item) return Step::Failed;
      if (PyDict_SetItem(f.container.get(), key.get(), item.get()) < 0) return Step::Failed;
    }
    f.next = entries.size();
    return Step::Done;
  }

  static PyObject* scalar(Value& value) {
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
      case Kind::Array:
      case Kind::Object: break;
    }
    return nullptr;
  }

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
  std::vector<Frame> stack_;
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
