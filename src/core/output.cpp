#include "core/output.hpp"

#include <algorithm>
#include <cmath>

#include "core/json.hpp"
#include "core/datetime.hpp"
#include "core/toml.hpp"

namespace velm {

namespace {

// The position of the value being visited, kept on the C stack as a chain of
// frames so that a walk that finds nothing allocates nothing.
struct Frame {
  const Frame* parent;
  const Str* key;  // null for an array element
  std::uint64_t index;
};

Path materialize(const Frame* frame) {
  std::size_t depth = 0;
  for (const Frame* f = frame; f != nullptr; f = f->parent) ++depth;
  Path path(depth);
  for (const Frame* f = frame; f != nullptr; f = f->parent) {
    --depth;
    if (f->key != nullptr) {
      path[depth] = std::string(f->key->view());
    } else {
      path[depth] = f->index;
    }
  }
  return path;
}

// Calls visit(value, frame) for every scalar in document order.
template <class Visit>
void walk(const Value& v, const Frame* frame, Visit& visit) {
  if (v.is_object()) {
    for (const Entry& e : v.as_object()) {
      Frame child{frame, &e.key, 0};
      walk(e.value, &child, visit);
    }
  } else if (v.is_array()) {
    std::uint64_t i = 0;
    for (const Value& item : v.as_array()) {
      Frame child{frame, nullptr, i++};
      walk(item, &child, visit);
    }
  } else {
    visit(v, frame);
  }
}

std::string entry_lines(std::string text, const std::string& path, std::string_view shown) {
  text += "\n  --> ";
  text += path;
  text += ": `";
  text += shown;
  text += '`';
  return text;
}

}  // namespace

std::string NullInToml::message() const {
  std::string text = "cannot serialize null to TOML";
  for (const Path& path : entries) text += "\n  --> " + display_path(path);
  return text;
}

std::string IntegerOutOfRange::message() const {
  std::string text = "cannot serialize integer to TOML";
  for (const auto& [path, value] : entries) text = entry_lines(std::move(text), display_path(path), std::to_string(value));
  return text;
}

std::string BadDatetime::message() const {
  std::string text = "cannot serialize datetime to TOML";
  for (const auto& [path, value] : entries) text = entry_lines(std::move(text), display_path(path), value);
  return text;
}

std::string NonFiniteFloat::message() const {
  std::string text = "cannot serialize non-finite number to JSON";
  for (const auto& [path, value] : entries) {
    const char* shown = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    text = entry_lines(std::move(text), display_path(path), shown);
  }
  return text;
}

std::string TomlConvertError::message() const {
  return std::visit([](const auto& r) { return r.message(); }, record);
}

void substitute_nulls(Value& doc, std::string_view substitute) {
  if (doc.is_object()) {
    for (Entry& e : doc.as_object().entries()) substitute_nulls(e.value, substitute);
  } else if (doc.is_array()) {
    for (Value& item : doc.as_array()) substitute_nulls(item, substitute);
  } else if (doc.is_null()) {
    doc = Value::string(substitute);
  }
}

std::expected<Value, NonFiniteFloat> to_json(Value doc) {
  NonFiniteFloat record;
  auto visit = [&](const Value& v, const Frame* frame) {
    if (v.kind() != Kind::Number) return;
    Number n = v.as_number();
    if (n.repr == Number::Repr::Float && !std::isfinite(n.f)) record.entries.emplace_back(materialize(frame), n.f);
  };
  walk(doc, nullptr, visit);
  if (!record.entries.empty()) return std::unexpected(std::move(record));
  return doc;
}

std::expected<Value, TomlConvertError> to_toml(Value doc) {
  NullInToml nulls;
  IntegerOutOfRange integers;
  BadDatetime datetimes;
  auto visit = [&](const Value& v, const Frame* frame) {
    switch (v.kind()) {
      case Kind::Null: nulls.entries.push_back(materialize(frame)); break;
      case Kind::Number: {
        Number n = v.as_number();
        if (n.repr == Number::Repr::UInt) integers.entries.emplace_back(materialize(frame), n.u);
        break;
      }
      case Kind::Datetime:
        if (!is_valid_datetime(v.as_text())) {
          datetimes.entries.emplace_back(materialize(frame), std::string(v.as_text()));
        }
        break;
      default: break;
    }
  };
  walk(doc, nullptr, visit);
  if (!nulls.entries.empty()) return std::unexpected(TomlConvertError{std::move(nulls)});
  if (!integers.entries.empty()) return std::unexpected(TomlConvertError{std::move(integers)});
  if (!datetimes.entries.empty()) return std::unexpected(TomlConvertError{std::move(datetimes)});
  return doc;
}

std::expected<std::string, Error> render_document(Value doc, Format format, bool pretty,
                                                  const std::optional<std::string>& null_as, std::size_t size_hint,
                                                  std::string buffer, DetachedMembers* detached) {
  std::string text = std::move(buffer);
  text.clear();
  const char* storage = text.data();
  if (size_hint > 0 && text.capacity() < size_hint) {
    text.reserve(size_hint + size_hint / 4 + 4096);
    advise_huge_pages(text);
  }
  if (detached != nullptr) {
    // New storage has nothing mapped yet.
    detached->reuse_below = text.data() == storage ? std::min(detached->reuse_below, text.capacity()) : 0;
  }
  // The writers stop at the first value the format cannot hold; only then is
  // the whole document walked to collect every offender.
  if (format == Format::Toml) {
    if (null_as) substitute_nulls(doc, *null_as);
    if (!write_toml_checked(text, doc, pretty)) {
      auto checked = to_toml(std::move(doc));
      return std::unexpected(Error::of(std::move(checked.error())));
    }
  } else {
    if (!write_json_checked(text, doc, pretty, detached)) {
      auto checked = to_json(std::move(doc));
      return std::unexpected(Error::of(std::move(checked.error())));
    }
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace velm
