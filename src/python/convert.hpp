// Conversions between Python objects and documents at the boundary of deep_merge.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/py.hpp"
#include "core/value.hpp"

namespace velm::py {

// The `files` argument as file-system paths (bytes), or nullopt with a Python exception set.
std::optional<std::vector<std::string>> paths_from_files(PyObject* files);
// The `interpolate` argument, or nullopt with a Python exception set.
std::optional<bool> flag_from_python(PyObject* flag);
// A dict (or dict subclass) as an object document, or nullopt with a Python exception set
// whose message starts with `name` (the argument it was given as).
std::optional<Value> document_from_override(PyObject* dict, const char* name = "override");
// A new reference to the Python form of `value`, or null with a Python exception set.
PyObject* value_to_python(Value value);

// Adds the note "while processing '{name}'" to the pending exception, where the
// interpreter supports notes.
void add_processing_note(const char* name);

}  // namespace velm::py
