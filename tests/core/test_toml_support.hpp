// Shared by the TOML tests and the TOML fuzzer: the key order a document has after a TOML round trip.
#pragma once

#include "core/value.hpp"

namespace velm::toml_test {

// A copy of `v` whose tables list their own keys first and their sub-tables and
// arrays of tables after them, each group in its original order. That is the
// order in which write_toml lays a table out, so a document read back from
// write_toml's text equals in_writer_order of the document written. Recursion
// follows the document, whose depth the readers bound.
inline Value in_writer_order(const Value& v, bool inside_inline = false) {
  if (v.is_array()) {
    const Array& items = v.as_array();
    bool tables = !items.empty();
    for (const Value& item : items) tables = tables && item.is_object();
    Array out;
    for (const Value& item : items) out.push_back(in_writer_order(item, inside_inline || !tables));
    return Value::array(std::move(out));
  }
  if (!v.is_object()) return deep_copy(v);
  Object out;
  auto is_section = [&](const Value& child) {
    if (inside_inline) return false;
    if (child.is_object()) return true;
    if (!child.is_array() || child.as_array().empty()) return false;
    for (const Value& item : child.as_array()) {
      if (!item.is_object()) return false;
    }
    return true;
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Entry& e : v.as_object()) {
      if (is_section(e.value) != (pass == 1)) continue;
      out.append_new(e.key, in_writer_order(e.value, inside_inline));
    }
  }
  return Value::object(std::move(out));
}

}  // namespace velm::toml_test
