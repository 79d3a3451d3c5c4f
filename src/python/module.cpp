// The `_velm` extension module: deep_merge, cli, and the exception types.
#include "python/py.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "cli/run.hpp"
#include "cli/schema_report.hpp"
#include "core/arena.hpp"
#include "core/interp/resolve.hpp"
#include "core/json.hpp"
#include "core/load.hpp"
#include "core/merge.hpp"
#include "core/origin/origin.hpp"
#include "core/origin/origin_path.hpp"
#include "core/platform/platform.hpp"
#include "core/schema/schema.hpp"
#include "core/schema/uri.hpp"
#include "core/utf8.hpp"
#include "python/convert.hpp"

namespace velm::py {

namespace {

// Process-wide exception types, created on first use.
PyObject* parse_error_type = nullptr;
// Like the parse error above it, this type is made on first request and cached for the life of the
// process.
PyObject* interpolation_error_type = nullptr;
// Created only by raise_internal_fault, with BaseException as its base rather than ValueError like
// the others.
PyObject* internal_error_type = nullptr;
PyObject* schema_error_type = nullptr;

// Used only when the internal-error type itself cannot be made: no exception can be raised then,
// so the message goes straight to the error stream and the process aborts.
[[noreturn]] void abort_second_fault() {
  const std::string_view message = "velm: fatal: a second internal fault occurred while reporting the first\n";
  (void)platform::write_all(platform::Stream::Err, std::span(&message, 1));
  std::abort();
}

// On failure the interpreter's error is replaced by a RuntimeError and null is returned; the
// caller's cached pointer then stays null, so the next request tries again.
PyObject* new_exception_type(const char* name, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return type;
}

// Returns a borrowed pointer owned by the static; add_to_module takes its own reference when the
// type goes into the module. Deriving from ValueError lets `except ValueError` catch it.
PyObject* get_parse_error() {
  if (parse_error_type == nullptr) {
    parse_error_type = new_exception_type(
        "velm.ParseError", "A file is not valid JSON or TOML, or is not an object at the top level.",
        PyExc_ValueError);
  }
  return parse_error_type;
}

PyObject* get_interpolation_error() {
  if (interpolation_error_type == nullptr) {
    interpolation_error_type = new_exception_type("velm.InterpolationError",
                                                  "A configuration reference cannot be resolved.", PyExc_ValueError);
  }
  return interpolation_error_type;
}

// Raised by validate_merge with an instance built in velm._schema, not with a plain message.
PyObject* get_schema_error() {
  if (schema_error_type == nullptr) {
    schema_error_type = new_exception_type(
        "velm.SchemaError",
        "The merged document does not match the schema; `violations` lists where and why.", PyExc_ValueError);
  }
  return schema_error_type;
}

// Runs `body` and turns an escaping C++ failure (exhausted memory, a broken
// invariant) into the internal-fault exception.
template <class Body>
PyObject* guarded(Body body) {
  // A body reports its own failures by returning null with a Python exception already set; only
  // C++ exceptions are translated here.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raise_internal_fault("out of memory");
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown internal error");
  }
  // Reached only after one of the catches, so the internal fault is already pending.
  return nullptr;
}

// ---- deep_merge ------------------------------------------------------------------

struct DeepMergeError {
  // The kind decides the Python type in raise_deep_merge_error: Load becomes an OSError subclass,
  // ParseError or ValueError; Merge and Explain become ValueError; Interp becomes
  // InterpolationError.
  enum class Kind { Load, Merge, Interp, Explain } kind;
  // Empty for every kind but Load.
  std::string path;  // the files entry whose loading failed
  Error error;
};

// A run fills one of these: doc after a plain merge, origins after a trace, error when an input or
// step fails, or fault when memory ran out, in which case everything else is cleared.
struct DeepMergeResult {
  std::optional<Value> doc;
  std::optional<OriginReport> origins;  // when traced
  std::optional<DeepMergeError> error;
  std::string fault;  // what ran out of memory, when something did
};

// With `explain`, traces origins (see trace_origins) instead of only merging.
DeepMergeResult run_deep_merge_unlocked(const std::vector<std::string>& paths, std::optional<Value> override_doc,
                                        bool interpolate, const std::vector<Path>* explain) {
  DeepMergeResult result;
  // Names the step in a fault message when no file is being read.
  const char* doing = "merging";
  // Points into `paths`, which outlives the call, so the fault text can name the file being loaded
  // when memory ran out.
  const std::string* reading = nullptr;
  try {
    // As in the command: a second thread kept ready while large inputs are
    // loaded and merged.
    std::optional<StandbyThread> standby;
    if (inputs_may_split(paths)) standby.emplace();
    std::vector<Value> documents;
    // One slot more than the files, for the override layer.
    documents.reserve(paths.size() + 1);
    std::vector<LayerSource> sources;
    std::string text_buffer;  // recycled from one file to the next
    for (const std::string& path : paths) {
      reading = &path;
      // Tracing loads each layer on its own and records its spots in a LayerSource, so
      // `sources[i]` describes `documents[i]` and origins can be given as positions in that file.
      if (explain != nullptr) {
        // The path is raw file-system bytes; lossy_utf8 makes the layer's name printable text.
        LayerSource source{lossy_utf8(path), {}};
        auto layer = load_layer(path, std::nullopt, &source.spots);
        if (!layer) {
          result.error = DeepMergeError{DeepMergeError::Kind::Load, path, std::move(layer.error())};
          return result;
        }
        documents.push_back(std::move(layer->doc));
        sources.push_back(std::move(source));
        continue;
      }
      // One path at a time, so a failure can name the path it came from; only the first layer
      // returned is used, and text_buffer is lent to every call.
      auto layers = load_layers({path}, std::nullopt, &text_buffer);
      if (!layers) {
        result.error = DeepMergeError{DeepMergeError::Kind::Load, path, std::move(layers.error())};
        return result;
      }
      documents.push_back(std::move(layers->front().doc));
    }
    // From here a fault is named by `doing`, not by the last file read.
    reading = nullptr;
    if (override_doc) {
      documents.push_back(std::move(*override_doc));
      // This name is the one origins report for values set by the override, matching the
      // `override` in the docstring.
      sources.push_back(LayerSource{"override", {}});
    }
    if (explain != nullptr) {
      OriginRequest request{MergeOptions{}, interpolate, *explain};
      auto report = trace_origins(std::move(documents), sources, request, process_env_lookup);
      if (!report) {
        const Error& error = report.error();
        // The trace's error is sorted by what it holds: a MergeError first, then an InterpError,
        // and anything else counts as a failure to explain.
        const auto kind = error.find<MergeError>() != nullptr    ? DeepMergeError::Kind::Merge
                          : error.find<InterpError>() != nullptr ? DeepMergeError::Kind::Interp
                                                                 : DeepMergeError::Kind::Explain;
        result.error = DeepMergeError{kind, {}, std::move(report.error())};
        return result;
      }
      result.origins = std::move(*report);
      return result;
    }
    auto merged = merge_layers(std::move(documents), MergeOptions{});
    if (!merged) {
      result.error = DeepMergeError{DeepMergeError::Kind::Merge, {}, Error::of(std::move(merged.error()))};
      return result;
    }
    // Interpolation runs once, on the fully merged document, never per layer.
    if (interpolate) {
      doing = "resolving references";
      auto resolved = interpolate_document(std::move(*merged), process_env_lookup);
      if (!resolved) {
        result.error = DeepMergeError{DeepMergeError::Kind::Interp, {}, Error::of(std::move(resolved.error()))};
        return result;
      }
      merged = std::move(*resolved);
    }
    result.doc = std::move(*merged);
  } catch (const std::bad_alloc&) {
    // Resetting frees any document already built before the fault text is grown, so the extra
    // allocation has the best chance to succeed.
    result = DeepMergeResult{};
    result.fault = "out of memory";
  } catch (const std::length_error&) {  // a buffer asked to grow past what any allocation can hold
    // Same handling as bad_alloc: the result is cleared and only the fault text remains.
    result = DeepMergeResult{};
    result.fault = "out of memory";
  }
  // Named after the documents are gone, and only if there is memory to name it.
  if (!result.fault.empty()) {
    try {
      // Gives, for example, "out of memory reading `a.toml`" during loading or "out of memory
      // resolving references" afterwards; if even this fails, the bare "out of memory" is kept.
      result.fault += reading != nullptr ? " reading `" + lossy_utf8(*reading) + "`" : std::string(" ") + doing;
    } catch (const std::bad_alloc&) {
    }
  }
  return result;
}

// Loads, merges and interpolates with the interpreter lock released.
DeepMergeResult run_deep_merge(const std::vector<std::string>& paths, std::optional<Value> override_doc,
                               bool interpolate, const std::vector<Path>* explain = nullptr) {
  DeepMergeResult result;
  // Nothing in the unlocked run touches a Python object: the paths and the override were converted
  // beforehand, and the result is turned into Python objects only after the lock is taken again.
  Py_BEGIN_ALLOW_THREADS
  result = run_deep_merge_unlocked(paths, std::move(override_doc), interpolate, explain);
  Py_END_ALLOW_THREADS
  return result;
}

// The errno and description of `code` from the interpreter's errno and os modules.
PyObject* os_error_of(PyObject* type, const char* errno_name, const std::string& path, const std::string& chain) {
  // Takes the errno number and its os.strerror text from the interpreter itself, so the raised
  // error carries errno, strerror and filename as Python's own file errors do; if any lookup
  // fails, that error is cleared and a plain OSError with the chain text is raised instead.
  Ref errno_module(PyImport_ImportModule("errno"));
  Ref os_module(PyImport_ImportModule("os"));
  Ref number(errno_module ? PyObject_GetAttrString(errno_module.get(), errno_name) : nullptr);
  Ref description(number && os_module ? PyObject_CallMethod(os_module.get(), "strerror", "O", number.get())
                                      : nullptr);
  if (!description) {
    PyErr_Clear();
    set_error(PyExc_OSError, chain);
    return nullptr;
  }
  Ref filename(text_to_str(path));
  if (!filename) return nullptr;
  // An OSError type given a three-item tuple fills errno, strerror and filename from it.
  PyErr_SetObject(type, Ref(PyTuple_Pack(3, number.get(), description.get(), filename.get())).get());
  return nullptr;
}

// Always returns null with an exception set, so callers can return its result directly.
PyObject* raise_deep_merge_error(const DeepMergeError& failure) {
  const Error& error = failure.error;
  if (failure.kind == DeepMergeError::Kind::Load) {
    // A LoadError decides on its own: a directory gives IsADirectoryError, and any other load code
    // gives ValueError with its message.
    if (const LoadError* load = error.find<LoadError>()) {
      if (load->code == LoadError::Code::Directory) {
        return os_error_of(PyExc_IsADirectoryError, "EISDIR", failure.path, error.chain_text());
      }
      set_error(PyExc_ValueError, load->message());
      return nullptr;
    }
    std::optional<OsError::Kind> os_kind;
    // Walks the cause chain and stops at the first OS error or invalid UTF-8; invalid UTF-8 counts
    // as invalid data, which falls through to ParseError below.
    for (const Error* e = &error; e != nullptr && !os_kind; e = e->cause()) {
      if (const OsError* os = e->payload<OsError>()) os_kind = os->kind();
      if (e->payload<InvalidUtf8>() != nullptr) os_kind = OsError::Kind::InvalidData;
    }
    std::string chain = error.chain_text();
    if (os_kind) {
      switch (*os_kind) {
        case OsError::Kind::NotFound: return os_error_of(PyExc_FileNotFoundError, "ENOENT", failure.path, chain);
        case OsError::Kind::PermissionDenied:
          return os_error_of(PyExc_PermissionError, "EACCES", failure.path, chain);
        case OsError::Kind::InvalidData: break;
        case OsError::Kind::Other: set_error(PyExc_OSError, chain); return nullptr;
      }
    }
    // Reached for invalid data and for chains that hold no OS error: the file was read but could
    // not be parsed.
    PyObject* type = get_parse_error();
    if (type == nullptr) return nullptr;
    set_error(type, chain);
    return nullptr;
  }
  // These use the top message only, not the whole chain that load failures show.
  if (failure.kind == DeepMergeError::Kind::Merge || failure.kind == DeepMergeError::Kind::Explain) {
    set_error(PyExc_ValueError, error.message());
    return nullptr;
  }
  PyObject* type = get_interpolation_error();
  if (type == nullptr) return nullptr;
  set_error(type, error.message());
  return nullptr;
}

// Raises the failure of a run, as an internal fault or as the error it met;
// false when the run succeeded.
bool raise_run_failure(const DeepMergeResult& result) {
  // A fault is checked first, since a faulted result has no error either.
  if (!result.fault.empty()) {
    raise_internal_fault(result.fault.c_str());
    return true;
  }
  if (result.error) {
    raise_deep_merge_error(*result.error);
    return true;
  }
  return false;
}

// Binds (files, *, override=None, interpolate=False) with the interpreter's
// messages for the function `name`, and `explain=None` where it is given.
bool bind_arguments(const char* name, PyObject* args, PyObject* kwargs, PyObject** files, PyObject** override_obj,
                    PyObject** interpolate, PyObject** explain = nullptr) {
  // Hand-written binding: `files` may come by position or by keyword, the rest only by keyword,
  // and the TypeError texts follow the interpreter's own. All pointers are borrowed from args and
  // kwargs and stay valid for the call.
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional arguments but %zd %s given", name, nargs,
                 nargs == 1 ? "was" : "were");
    return false;
  }
  // Borrowed; no reference is taken.
  if (nargs == 1) *files = PyTuple_GetItem(args, 0);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "files") == 0) {
        // Only `files` can arrive twice, once by position and once by keyword; the keyword-only
        // names can appear once at most, since dict keys are unique.
        if (*files != nullptr) {
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument 'files'", name);
          return false;
        }
        *files = value;
      } else if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "override") == 0) {
        *override_obj = value;
      } else if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "interpolate") == 0) {
        *interpolate = value;
      } else if (explain != nullptr && PyUnicode_Check(key) &&
                 PyUnicode_CompareWithASCIIString(key, "explain") == 0) {
        *explain = value;
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, key);
        return false;
      }
    }
  }
  // Missing only when `files` came neither by position nor by keyword.
  if (*files == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: 'files'", name);
    return false;
  }
  return true;
}

// The arguments both functions share, converted.
struct MergeArguments {
  std::vector<std::string> paths;
  std::optional<Value> override_doc;
  bool interpolate = false;
};

// Errors surface in this order: files, the override's type, the interpolate flag, then the
// override's contents. None for override counts as no override, dict subclasses pass PyDict_Check,
// and a missing interpolate leaves it false.
std::optional<MergeArguments> convert_arguments(PyObject* files, PyObject* override_obj, PyObject* interpolate_obj) {
  MergeArguments converted;
  auto paths = paths_from_files(files);
  if (!paths) return std::nullopt;
  converted.paths = std::move(*paths);
  if (override_obj == Py_None) override_obj = nullptr;
  // A wrong type gets the interpreter's wording plus the note "while processing 'override'",
  // matching errors from document_from_override.
  if (override_obj != nullptr && !PyDict_Check(override_obj)) {
    std::string message = "'" + type_name(override_obj) + "' object is not an instance of 'dict'";
    set_error(PyExc_TypeError, message);
    add_processing_note("override");
    return std::nullopt;
  }
  if (interpolate_obj != nullptr) {
    auto flag = flag_from_python(interpolate_obj);
    if (!flag) return std::nullopt;
    converted.interpolate = *flag;
  }
  if (override_obj != nullptr) {
    converted.override_doc = document_from_override(override_obj);
    if (!converted.override_doc) return std::nullopt;
  }
  return converted;
}

// The documents' memory goes back to the system without the interpreter lock.
void end_unlocked(DocumentArena& arena) {
  // Callers reset every Value of the call before this, so nothing still refers to the arena's
  // memory when it ends.
  Py_BEGIN_ALLOW_THREADS
  arena.end();
  Py_END_ALLOW_THREADS
}

// The arena is declared first so it is destroyed last, after every Value made during the call. On
// success the order is: bind, convert, merge unlocked, raise any failure, convert the result, free
// the documents, end the arena.
PyObject* deep_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Every document of the call lives in this arena and goes with it.
    DocumentArena arena;
    PyObject *files = nullptr, *override_obj = nullptr, *interpolate_obj = nullptr;
    if (!bind_arguments("deep_merge", args, kwargs, &files, &override_obj, &interpolate_obj)) return nullptr;
    auto converted = convert_arguments(files, override_obj, interpolate_obj);
    if (!converted) return nullptr;

    DeepMergeResult result =
        run_deep_merge(converted->paths, std::move(converted->override_doc), converted->interpolate);
    if (raise_run_failure(result)) return nullptr;
    // Consumes the merged document; the reset that follows and the override's reset leave no Value
    // alive when the arena ends.
    PyObject* merged = value_to_python(std::move(*result.doc));
    result.doc.reset();
    converted->override_doc.reset();
    end_unlocked(arena);
    return merged;
  });
}

// ---- origins ---------------------------------------------------------------------

// A path given as a tuple of keys (str) and indexes (int), taken as it is.
std::optional<Path> keys_path(PyObject* keys) {
  // The first item must be a str; ints are allowed only from the second on, bool is refused even
  // though it is an int subclass, and negatives are refused. For example, ("servers", 0, "host")
  // gives three parts, while (0,) or ("a", True) raises TypeError.
  Path path;
  const Py_ssize_t size = PyTuple_Size(keys);
  // A negative size means `keys` is not a tuple, with the error already set by PyTuple_Size.
  if (size < 0) return std::nullopt;
  if (size == 0) {
    set_error(PyExc_ValueError, "a path takes at least one key");
    return std::nullopt;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyTuple_GetItem(keys, i);  // borrowed
    if (item == nullptr) return std::nullopt;
    if (PyUnicode_Check(item)) {
      Py_ssize_t length = 0;
      // Fails, with an error set, for a str that cannot be encoded as UTF-8, such as one holding a
      // lone surrogate.
      const char* text = PyUnicode_AsUTF8AndSize(item, &length);
      if (text == nullptr) return std::nullopt;
      path.emplace_back(std::string(text, static_cast<std::size_t>(length)));
    } else if (PyLong_Check(item) && !PyBool_Check(item) && i > 0) {
      const long long index = PyLong_AsLongLong(item);
      // -1 is also a valid result, so only a pending error (an int too large for long long) means
      // failure.
      if (index == -1 && PyErr_Occurred()) return std::nullopt;
      if (index < 0) {
        set_error(PyExc_ValueError, "an index of a path is not negative");
        return std::nullopt;
      }
      path.emplace_back(static_cast<std::uint64_t>(index));
    } else {
      set_error(PyExc_TypeError, "a path's tuple holds keys (str) and, after the first, indexes (int), not '" +
                                     type_name(item) + "'");
      return std::nullopt;
    }
  }
  return path;
}

// The `explain` argument: None, one path or an iterable of paths, each a
// string in the origin path syntax or a tuple of keys and indexes.
std::optional<std::vector<Path>> explain_paths(PyObject* explain) {
  // None or no argument gives an empty list. A str is one path and is not iterated letter by
  // letter; anything else is iterated, so a tuple given directly is a list of paths: explain=("a",
  // "b") asks for two paths, and explain=("servers", 0) fails on the 0.
  std::vector<Path> paths;
  if (explain == nullptr || explain == Py_None) return paths;
  auto add = [&paths](PyObject* item) -> bool {
    if (PyTuple_Check(item)) {
      auto path = keys_path(item);
      if (!path) return false;
      paths.push_back(std::move(*path));
      return true;
    }
    if (!PyUnicode_Check(item)) {
      set_error(PyExc_TypeError, "explain takes a path or a list of paths, not '" + type_name(item) + "'");
      return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (text == nullptr) return false;
    auto path = parse_origin_path(std::string_view(text, static_cast<std::size_t>(size)));
    if (!path) {
      set_error(PyExc_ValueError, path.error().message());
      return false;
    }
    paths.push_back(std::move(*path));
    return true;
  };
  if (PyUnicode_Check(explain)) {
    if (!add(explain)) return std::nullopt;
    return paths;
  }
  Ref iterator(PyObject_GetIter(explain));
  if (!iterator) return std::nullopt;
  // PyIter_Next returns null both at the end and on error; the check after the loop tells them
  // apart.
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!add(item.get())) return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return paths;
}

// _origin_path(keys): the path string of a tuple of keys and indexes.
PyObject* origin_path_of(PyObject*, PyObject* keys) {
  // Registered with METH_O, so `keys` is the single positional argument.
  return guarded([&]() -> PyObject* {
    if (!PyTuple_Check(keys)) {
      set_error(PyExc_TypeError, "a path of keys is a tuple, not '" + type_name(keys) + "'");
      return nullptr;
    }
    auto path = keys_path(keys);
    if (!path) return nullptr;
    return text_to_str(origin_path(*path));
  });
}

// An empty string maps to None, so an origin or replaced value of "" reaches Python as None.
PyObject* str_or_none(const std::string& text) {
  if (text.empty()) Py_RETURN_NONE;
  return text_to_str(text);
}

// (origin, how, path, value, holds, replaced, removes) for each change, newest first.
PyObject* changes_to_python(std::vector<Change>& changes) {
  // Values are moved out of `changes`, so the vector is consumed. `how` is "sets" for Sets,
  // "replaces" for ReplacesAncestor and "replaces-whole" for anything else.
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (Change& change : changes) {
    const char* how = change.how == Change::How::Sets               ? "sets"
                      : change.how == Change::How::ReplacesAncestor ? "replaces"
                                                                    : "replaces-whole";
    PyObject* holds = nullptr;
    switch (change.holds) {
      case Change::Holds::Nothing: holds = Py_None; break;
      case Change::Holds::Whole: holds = PyUnicode_FromString("whole"); break;
      case Change::Holds::Members: holds = PyUnicode_FromString("members"); break;
    }
    // The "N" codes take over a reference; the two strings are new references, and None needs one
    // of its own before it is handed over.
    if (holds == Py_None) Py_INCREF(holds);
    Ref item(Py_BuildValue("(NsNNNNO)", text_to_str(change.origin), how, text_to_str(origin_path(change.path)),
                           value_to_python(std::move(change.value)), holds, str_or_none(change.replaced),
                           change.removes ? Py_True : Py_False));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// (depth, reference, origin or None, value) for each step.
PyObject* resolution_to_python(std::vector<ResolutionStep>& steps) {
  // The depth goes through "n" as a Py_ssize_t; the other three items are new references taken
  // over by "N".
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (ResolutionStep& step : steps) {
    Ref item(Py_BuildValue("(nNNN)", static_cast<Py_ssize_t>(step.depth), text_to_str(step.reference),
                           str_or_none(step.origin), value_to_python(std::move(step.value))));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Same binding and conversion as deep_merge plus `explain`; the run traces origins, then leaves,
// histories and resolutions are turned into dicts and handed to velm._origins once the documents
// are freed.
PyObject* origins(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    DocumentArena arena;
    PyObject *files = nullptr, *override_obj = nullptr, *interpolate_obj = nullptr, *explain_obj = nullptr;
    if (!bind_arguments("origins", args, kwargs, &files, &override_obj, &interpolate_obj, &explain_obj)) {
      return nullptr;
    }
    auto converted = convert_arguments(files, override_obj, interpolate_obj);
    if (!converted) return nullptr;
    auto explain = explain_paths(explain_obj);
    if (!explain) return nullptr;

    DeepMergeResult result =
        run_deep_merge(converted->paths, std::move(converted->override_doc), converted->interpolate, &*explain);
    if (raise_run_failure(result)) return nullptr;
    // Set whenever a run given an explain list ends without a failure.
    OriginReport& report = *result.origins;

    Ref leaves(PyDict_New());
    if (!leaves) return nullptr;
    bool failed = false;
    // The visitor cannot stop the walk, so after the first Python failure `failed` makes the rest
    // of the leaves do nothing.
    report.for_each_leaf([&](std::string_view path, std::string_view origin, const Value&) {
      if (failed) return;
      Ref key(text_to_str(path));
      Ref value(text_to_str(origin));
      failed = !key || !value || PyDict_SetItem(leaves.get(), key.get(), value.get()) < 0;
    });
    if (failed) return nullptr;
    Ref histories(PyDict_New());
    Ref resolutions(PyDict_New());
    if (!histories || !resolutions) return nullptr;
    // Each explained path is keyed by the same origin path string in both histories and
    // resolutions.
    for (Explained& explained : report.explained()) {
      Ref key(text_to_str(origin_path(explained.path)));
      Ref changes(changes_to_python(explained.changes));
      Ref steps(resolution_to_python(explained.resolution));
      if (!key || !changes || !steps) return nullptr;
      if (PyDict_SetItem(histories.get(), key.get(), changes.get()) < 0) return nullptr;
      if (PyDict_SetItem(resolutions.get(), key.get(), steps.get()) < 0) return nullptr;
    }
    // take_document moves the document out of the report; then the report is dropped and the arena
    // ended before any Python code runs.
    Ref document(value_to_python(report.take_document()));
    if (!document) return nullptr;
    result.origins.reset();
    end_unlocked(arena);

    // velm._origins._build assembles the returned Origins object from the leaves, document,
    // histories and resolutions; its result or failure is returned as it is.
    Ref builder_module(PyImport_ImportModule("velm._origins"));
    if (!builder_module) return nullptr;
    return PyObject_CallMethod(builder_module.get(), "_build", "OOOO", leaves.get(), document.get(),
                               histories.get(), resolutions.get());
  });
}

// ---- validate_merge ------------------------------------------------------------------

struct SchemaArguments {
  // convert_schema_arguments sets exactly one of `path` and `doc`.
  std::optional<std::string> path;  // a schema file
  std::optional<Value> doc;         // or a schema given as a dict
  bool formats = false;
};

// (files, schema, *, override=None, interpolate=False, formats=False)
bool bind_validate_arguments(PyObject* args, PyObject* kwargs, PyObject** files, PyObject** schema,
                             PyObject** override_obj, PyObject** interpolate, PyObject** formats) {
  // Both `files` and `schema` may come by position or by keyword; only they are checked for
  // duplicates, since the keyword-only names can appear once at most.
  const char* name = "validate_merge";
  Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "%s() takes 2 positional arguments but %zd were given", name, nargs);
    return false;
  }
  if (nargs >= 1) *files = PyTuple_GetItem(args, 0);
  if (nargs == 2) *schema = PyTuple_GetItem(args, 1);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      PyObject** slot = nullptr;
      if (PyUnicode_Check(key)) {
        if (PyUnicode_CompareWithASCIIString(key, "files") == 0) slot = files;
        if (PyUnicode_CompareWithASCIIString(key, "schema") == 0) slot = schema;
        if (PyUnicode_CompareWithASCIIString(key, "override") == 0) slot = override_obj;
        if (PyUnicode_CompareWithASCIIString(key, "interpolate") == 0) slot = interpolate;
        if (PyUnicode_CompareWithASCIIString(key, "formats") == 0) slot = formats;
      }
      if (slot == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, key);
        return false;
      }
      if (*slot != nullptr && (slot == files || slot == schema)) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", name, key);
        return false;
      }
      *slot = value;
    }
  }
  // When both are missing, `files` is the one named.
  if (*files == nullptr || *schema == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing required positional argument: '%s'", name,
                 *files == nullptr ? "files" : "schema");
    return false;
  }
  return true;
}

// A dict becomes a document whose errors start with "schema"; anything else is packed into a
// one-item tuple and run through paths_from_files, so a single schema path meets the same rules as
// the layer paths.
std::optional<SchemaArguments> convert_schema_arguments(PyObject* schema, PyObject* formats) {
  SchemaArguments converted;
  if (PyDict_Check(schema)) {
    converted.doc = document_from_override(schema, "schema");
    if (!converted.doc) return std::nullopt;
  } else {
    Ref one(PyTuple_Pack(1, schema));
    if (!one) return std::nullopt;
    auto paths = paths_from_files(one.get());
    if (!paths) return std::nullopt;
    converted.path = std::move(paths->front());
  }
  if (formats != nullptr) {
    auto flag = flag_from_python(formats);
    if (!flag) return std::nullopt;
    converted.formats = *flag;
  }
  return converted;
}

// `origins` runs parallel to `report->violations`, with an empty string where no origin was found.
struct ValidateResult {
  std::optional<Error> schema_fault;        // the schema could not be used
  std::optional<schema::Report> report;     // when the document breaks it
  std::vector<std::string> origins;         // by violation
};

// The check, with the interpreter lock released: the schema compiled, the
// document checked, and for a failing one, the merge traced for origins.
ValidateResult check_unlocked(const Value& doc, SchemaArguments& schema_args, const std::vector<std::string>& paths,
                              const std::optional<Value>& override_copy, bool interpolate, std::string& fault) {
  // is_valid runs first; only when it says the document fails does the full validate run and the
  // merge get traced again, so a valid document costs a single check.
  ValidateResult result;
  try {
    schema::Options options;
    options.assert_formats = schema_args.formats;
    auto validator = schema_args.path
                         ? schema::Validator::from_file(*schema_args.path, options)
                         : schema::Validator::from_value(*schema_args.doc, "<schema>",
                                                         schema::file_uri(schema::absolute_path("schema")), options);
    if (!validator) {
      result.schema_fault = std::move(validator.error());
      return result;
    }
    auto verdict = validator->is_valid(doc);
    if (!verdict) {
      result.schema_fault = std::move(verdict.error());
      return result;
    }
    // Valid: the result has neither a fault nor a report.
    if (*verdict) return result;
    auto report = validator->validate(doc);
    if (!report) {
      result.schema_fault = std::move(report.error());
      return result;
    }
    // Traced for origins only: nothing is explained.
    std::vector<Path> explain;
    std::optional<Value> override_doc;
    // The first run consumed the override, so the tracing run gets a copy of the copy the caller
    // kept for this.
    if (override_copy) override_doc = deep_copy(*override_copy);
    DeepMergeResult traced = run_deep_merge_unlocked(paths, std::move(override_doc), interpolate, &explain);
    for (const schema::Violation& v : report->violations) {
      std::optional<std::string> origin;
      // If the trace failed, its error is dropped and every violation gets an empty origin; the
      // violations are still reported.
      if (traced.origins) origin = traced.origins->origin_of(v.path);
      result.origins.push_back(origin.value_or(std::string()));
    }
    result.report = std::move(*report);
  } catch (const std::bad_alloc&) {
    fault = "out of memory checking the schema";
  }
  return result;
}

// Merges as deep_merge does, then checks the merged document against the schema unlocked; a match
// returns the dict, a failure raises a SchemaError instance built by velm._schema.
PyObject* validate_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    DocumentArena arena;
    PyObject *files = nullptr, *schema = nullptr, *override_obj = nullptr, *interpolate_obj = nullptr,
             *formats_obj = nullptr;
    if (!bind_validate_arguments(args, kwargs, &files, &schema, &override_obj, &interpolate_obj, &formats_obj)) {
      return nullptr;
    }
    auto converted = convert_arguments(files, override_obj, interpolate_obj);
    if (!converted) return nullptr;
    auto schema_args = convert_schema_arguments(schema, formats_obj);
    if (!schema_args) return nullptr;
    // The override layer again, should origins be traced.
    std::optional<Value> override_copy;
    // Copied before the override is moved into the merge, for the tracing run in check_unlocked.
    if (converted->override_doc) override_copy = deep_copy(*converted->override_doc);

    DeepMergeResult result =
        run_deep_merge(converted->paths, std::move(converted->override_doc), converted->interpolate);
    if (raise_run_failure(result)) return nullptr;

    ValidateResult checked;
    std::string fault;
    // The check reads only Values and strings made earlier, so the lock can be released around it.
    Py_BEGIN_ALLOW_THREADS
    checked = check_unlocked(*result.doc, *schema_args, converted->paths, override_copy, converted->interpolate, fault);
    Py_END_ALLOW_THREADS
    if (!fault.empty()) {
      raise_internal_fault(fault.c_str());
      return nullptr;
    }
    if (checked.schema_fault) {
      // A schema file that cannot be read fails as a layer would.
      const Error& error = *checked.schema_fault;
      // Apart from schema faults and too-deep evaluation, a failure of a schema file is reported
      // as a layer load failure would be: OSError subclasses, ParseError or ValueError. A dict
      // schema always gives ValueError.
      if (error.find<schema::SchemaFault>() == nullptr && error.find<schema::EvaluationTooDeep>() == nullptr &&
          schema_args->path) {
        return raise_deep_merge_error(DeepMergeError{DeepMergeError::Kind::Load, *schema_args->path, error});
      }
      set_error(PyExc_ValueError, error.message());
      return nullptr;
    }
    // No report means the document matched, so it is returned like deep_merge's result.
    if (!checked.report) {
      PyObject* merged = value_to_python(std::move(*result.doc));
      result.doc.reset();
      schema_args->doc.reset();
      override_copy.reset();
      end_unlocked(arena);
      return merged;
    }
    // Every Value is freed and the arena ended before the violation records and the exception are
    // built.
    result.doc.reset();
    schema_args->doc.reset();
    override_copy.reset();
    end_unlocked(arena);

    const schema::Report& report = *checked.report;
    Ref records(PyList_New(0));
    if (!records) return nullptr;
    // Each record is (path, origin or None, schema location, message), in the order of
    // `report.violations`.
    for (std::size_t i = 0; i < report.violations.size(); ++i) {
      const schema::Violation& v = report.violations[i];
      Ref item(Py_BuildValue("(NNNN)", text_to_str(origin_path(v.path)), str_or_none(checked.origins[i]),
                             text_to_str(v.schema_location), text_to_str(v.message)));
      if (!item || PyList_Append(records.get(), item.get()) < 0) return nullptr;
    }
    // The text comes from the command's schema report; its origin lookup takes the first violation
    // with an equal path.
    std::string text = cli::schema_report_text(report, [&](const Path& path) -> std::string {
      for (std::size_t i = 0; i < report.violations.size(); ++i) {
        if (report.violations[i].path == path) return checked.origins[i];
      }
      return {};
    });
    // Drops the 7-character "error: " prefix and trailing newlines so the text reads as an
    // exception message.
    if (text.starts_with("error: ")) text.erase(0, 7);
    while (text.ends_with('\n')) text.pop_back();
    Ref builder_module(PyImport_ImportModule("velm._schema"));
    if (!builder_module) return nullptr;
    PyObject* type = get_schema_error();
    if (type == nullptr) return nullptr;
    // velm._schema._error builds the instance from the type, the text, the records and the
    // report's total; it is then raised with PyErr_SetObject.
    Ref error(PyObject_CallMethod(builder_module.get(), "_error", "OsOn", type, text.c_str(), records.get(),
                                  static_cast<Py_ssize_t>(report.total)));
    if (!error) return nullptr;
    PyErr_SetObject(type, error.get());
    return nullptr;
  });
}

// ---- cli -------------------------------------------------------------------------

void flush_python_stream(const char* name) {
  // Borrowed; a missing or None stream is skipped, and a failing flush is cleared so it cannot
  // stop the command.
  PyObject* stream = PySys_GetObject(name);  // borrowed
  if (stream == nullptr || stream == Py_None) return;
  Ref result(PyObject_CallMethod(stream, "flush", nullptr));
  if (!result) PyErr_Clear();
}

// The command's arguments are taken from sys.argv and encoded with os.fsencode, so each becomes
// the same bytes Python would use for that file name.
PyObject* cli(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref sys(PyImport_ImportModule("sys"));
    if (!sys) return nullptr;
    Ref argv(PyObject_GetAttrString(sys.get(), "argv"));
    if (!argv) return nullptr;
    Ref os(PyImport_ImportModule("os"));
    if (!os) return nullptr;
    Ref fsencode(PyObject_GetAttrString(os.get(), "fsencode"));
    if (!fsencode) return nullptr;

    std::vector<std::string> args;
    Ref iterator(PyObject_GetIter(argv.get()));
    if (!iterator) return nullptr;
    while (Ref item{PyIter_Next(iterator.get())}) {
      Ref encoded(PyObject_CallFunctionObjArgs(fsencode.get(), item.get(), nullptr));
      if (!encoded) return nullptr;
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return nullptr;
      // No process argument can hold a NUL; a path that did would name another file.
      if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
      }
      args.emplace_back(data, static_cast<std::size_t>(size));
    }
    // Tells an iteration error apart from the end of argv.
    if (PyErr_Occurred()) return nullptr;

    // Whatever the caller printed before us goes out first: velm writes to the
    // file descriptors directly, and may end the process without the
    // interpreter's shutdown.
    flush_python_stream("stdout");
    flush_python_stream("stderr");

    // cli() runs the command, whose process normally ends with the run (the
    // installed script ends it even after a success; `python -m velm` shuts
    // down), so its large buffers may take huge pages. From then on the
    // library's buffers in this process ask too: a caller that goes on after
    // cli() only finds some of its freed heap backed by huge pages.
    allow_huge_page_buffers();
    cli::RunOutcome outcome = cli::run_command_line(args);
    // A fault in the run raises the internal fault instead of ending the process.
    if (outcome.fault != nullptr) {
      raise_internal_fault(outcome.fault);
      return nullptr;
    }
    // With no end_process, the caller gets None and the process goes on.
    if (!outcome.end_process) Py_RETURN_NONE;
    flush_python_stream("stdout");
    flush_python_stream("stderr");
    // std::_Exit skips interpreter shutdown and C exit handlers, so the Python streams and then
    // every C stream are flushed first.
    std::fflush(nullptr);
    std::_Exit(outcome.status);
  });
}

// ---- module ----------------------------------------------------------------------

constexpr const char kDeepMergeDoc[] =
    "deep_merge(files, *, override=None, interpolate=False)\n"
    "--\n"
    "\n"
    "Merge layered JSON and TOML files into one `dict`.\n"
    "\n"
    "`files` are merged left to right; `override`, if given, is merged last, as\n"
    "one more layer \xe2\x80\x94 the Python spelling of `velm --set`. Objects merge key by\n"
    "key; arrays, scalars and `None` replace wholesale. Interpolation, when\n"
    "requested, runs once after all layers have been merged.";

// The "name(...)\n--\n\n" header of each docstring is the form CPython reads as the function's
// text signature.
constexpr const char kCliDoc[] =
    "cli()\n"
    "--\n"
    "\n"
    "Run the `velm` command line and exit. The installed script is a thin wrapper\n"
    "around this. The process was started by Python, so the arguments are taken\n"
    "from `sys.argv`, not from the native process's own argument list.";

constexpr const char kOriginsDoc[] =
    "origins(files, *, override=None, interpolate=False, explain=None)\n"
    "--\n"
    "\n"
    "Merge as `deep_merge` does and tell where each value was set.\n"
    "\n"
    "Returns an `Origins`: a dict from the path of every leaf of the merged\n"
    "document (any value but a non-empty object), as `--show-origin` writes it,\n"
    "to where its value was set, FILE:LINE:COLUMN or `override`. `explain` names\n"
    "paths, as strings or tuples of keys, whose history through the layers\n"
    "`Origins.history(path)` then gives.";

constexpr const char kValidateMergeDoc[] =
    "validate_merge(files, schema, *, override=None, interpolate=False, formats=False)\n"
    "--\n"
    "\n"
    "Merge as `deep_merge` does and check the result against a JSON Schema.\n"
    "\n"
    "`schema` is a path to a JSON or TOML file, or a `dict`. Returns the merged\n"
    "`dict` when it matches; otherwise raises `SchemaError`, whose `violations`\n"
    "give each violation's path, origin, schema location and message. With\n"
    "`formats`, the schema's `format` keywords are checked, not only noted.";

// deep_merge takes keyword arguments, so it is cast through a plain function pointer to the
// PyCFunction slot type, and METH_KEYWORDS makes the interpreter call it with kwargs. The null
// entry ends the loop in exec_module.
PyMethodDef kMethods[] = {
    {"deep_merge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(deep_merge)),
     METH_VARARGS | METH_KEYWORDS, kDeepMergeDoc},
    {"cli", cli, METH_NOARGS, kCliDoc},
    {nullptr, nullptr, 0, nullptr},
};

// After the four names every caller knew first.
PyMethodDef kOriginsMethod = {"origins", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(origins)),
                              METH_VARARGS | METH_KEYWORDS, kOriginsDoc};
// For velm.Origins, outside __all__.
PyMethodDef kOriginPathMethod = {"_origin_path", origin_path_of, METH_O,
                                 "_origin_path(keys, /)\n--\n\nThe origin path of a tuple of keys and indexes."};

// Like origins, cast for the slot type and called with keyword arguments.
PyMethodDef kValidateMergeMethod = {
    "validate_merge", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(validate_merge)),
    METH_VARARGS | METH_KEYWORDS, kValidateMergeDoc};

// Adds `value` under `name` and appends the name to `__all__`, creating the list when the module
// has none. A null value (a failed creation) returns -1 with its error still pending.
// PyModule_AddObjectRef takes its own reference, so the caller keeps theirs.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref name_obj(PyUnicode_FromString(name));
  if (!name_obj) return -1;
  return PyList_Append(all.get(), name_obj.get());
}

// The order of the adds is the order of `__all__`: deep_merge, cli, ParseError,
// InterpolationError, origins, validate_merge, SchemaError, with `__version__` set last.
// _origin_path goes into the module but not into `__all__`.
int exec_module(PyObject* module) {
  PyObject* result = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "velm: module execution expected a module object");
      return nullptr;
    }
    for (PyMethodDef* def = kMethods; def->ml_name != nullptr; ++def) {
      Ref module_name(PyModule_GetNameObject(module));
      if (!module_name) return nullptr;
      Ref function(PyCFunction_NewEx(def, module, module_name.get()));
      if (add_to_module(module, def->ml_name, function.get()) < 0) return nullptr;
    }
    if (add_to_module(module, "ParseError", get_parse_error()) < 0) return nullptr;
    if (add_to_module(module, "InterpolationError", get_interpolation_error()) < 0) return nullptr;
    {
      Ref module_name(PyModule_GetNameObject(module));
      if (!module_name) return nullptr;
      Ref function(PyCFunction_NewEx(&kOriginsMethod, module, module_name.get()));
      if (add_to_module(module, "origins", function.get()) < 0) return nullptr;
      Ref path_function(PyCFunction_NewEx(&kOriginPathMethod, module, module_name.get()));
      // Added directly rather than through add_to_module, which keeps it out of `__all__`.
      if (!path_function || PyModule_AddObjectRef(module, "_origin_path", path_function.get()) < 0) return nullptr;
    }
    {
      Ref module_name(PyModule_GetNameObject(module));
      if (!module_name) return nullptr;
      Ref function(PyCFunction_NewEx(&kValidateMergeMethod, module, module_name.get()));
      if (add_to_module(module, "validate_merge", function.get()) < 0) return nullptr;
    }
    if (add_to_module(module, "SchemaError", get_schema_error()) < 0) return nullptr;
    // The version string comes from the VELM_VERSION macro given at build time.
    if (PyModule_AddStringConstant(module, "__version__", VELM_VERSION) < 0) return nullptr;
    Py_RETURN_NONE;
  });
  // guarded hands back None on success; only that reference is dropped here.
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

// Multi-phase initialization: the interpreter makes the module object, then calls exec_module to
// fill it.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// No per-module state (size 0): the exception types live in file-level statics, shared by every
// module object made from this definition.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_velm",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Derives from BaseException, so `except Exception` does not catch it. If the type cannot be made
// there is no exception left to raise, so the process aborts.
void raise_internal_fault(const char* message) {
  if (internal_error_type == nullptr) {
    internal_error_type = PyErr_NewExceptionWithDoc(
        "velm.InternalError",
        "velm broke one of its own invariants or ran out of memory; this is a bug or an exhausted machine, "
        "not a problem with the input.",
        PyExc_BaseException, nullptr);
    if (internal_error_type == nullptr) abort_second_fault();
  }
  PyErr_SetString(internal_error_type, message);
}

}  // namespace velm::py

// Returns the definition for multi-phase initialization; the module is filled later, when
// exec_module runs.
PyMODINIT_FUNC PyInit__velm() { return PyModuleDef_Init(&velm::py::kModule); }
