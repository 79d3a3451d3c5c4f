/*
 * Turns a document into JSON or TOML text and, when the format cannot hold some value, builds an
 * error that lists every such value with its path. walk visits the scalars depth first using an
 * explicit stack of Level records. materialize turns that stack into a Path only for a value that
 * is reported. render_document writes with the checked writers first; only when one of them fails
 * does it run to_json or to_toml, which walk the whole document to collect the offenders. For
 * TOML, substitute_nulls may first replace nulls with a chosen string, so those nulls never reach
 * the writer.
 */
#include "core/output.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/json.hpp"
#include "core/datetime.hpp"
#include "core/toml.hpp"

namespace velm {

namespace {

// A container the walk is inside, and the position in it of the value it
// went into (one past it, as the walk left it).
struct Level {
  // The object or array being iterated; it points into the walked document, which must outlive the
  // walk.
  const Value* container;
  // Index of the next child to take. walk increments it before descending or visiting, so the
  // current child sits at next - 1.
  std::size_t next;
};

// The path of the value the walk is at: through every level entered.
Path materialize(const std::vector<Level>& levels) {
  // One segment per level: for {"a": [x, y]} at y the levels are {root, 1} and {array, 2}, giving
  // the path "a", 1.
  Path path(levels.size());
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const Level& level = levels[k];
    // An object level names its child by key, an array level by position.
    if (level.container->is_object()) {
      path[k] = std::string(level.container->as_object().entries()[level.next - 1].key.view());
    } else {
      path[k] = static_cast<std::uint64_t>(level.next - 1);
    }
  }
  return path;
}

// Calls visit(value, levels) for every scalar in document order, `levels`
// leading to it. A stack of levels rather than recursion: documents nest up to
// kMaxNesting levels and the checks may run on a small thread stack.
template <class Visit>
void walk(const Value& root, Visit& visit) {
  std::vector<Level> levels;
  // A scalar root is visited with no levels, so its path is empty.
  if (!root.is_object() && !root.is_array()) {
    visit(root, levels);
    return;
  }
  levels.push_back(Level{&root, 0});
  while (!levels.empty()) {
    // This reference is not used after the push_back below, which may reallocate the vector.
    Level& level = levels.back();
    const Value* child;
    if (level.container->is_object()) {
      const Object::Entries& entries = level.container->as_object().entries();
      // An exhausted container is popped and its parent resumes at its own next child. An empty
      // object or array is pushed, popped at once and never visited.
      if (level.next == entries.size()) {
        levels.pop_back();
        continue;
      }
      child = &entries[level.next++].value;
    } else {
      const Array& items = level.container->as_array();
      if (level.next == items.size()) {
        levels.pop_back();
        continue;
      }
      child = &items[level.next++];
    }
    if (child->is_object() || child->is_array()) {
      levels.push_back(Level{child, 0});
    } else {
      visit(*child, levels);
    }
  }
}

// Appends one line "\n  --> PATH: `SHOWN`"; with path "a.b" and shown "inf" it adds "\n  --> a.b:
// `inf`". Takes and returns text by value so each caller moves the growing message through it.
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
  // A null has nothing to show, so each line carries only the path.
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
    // NaN is tested first, since its sign tells nothing; otherwise the sign picks between the two
    // infinities.
    const char* shown = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    text = entry_lines(std::move(text), display_path(path), shown);
  }
  return text;
}

std::string TomlConvertError::message() const {
  // Forwards to the message of whichever of the three records the variant holds.
  return std::visit([](const auto& r) { return r.message(); }, record);
}

void substitute_nulls(Value& doc, std::string_view substitute) {
  // A null root becomes the string and, no longer a container, ends the work at the next line.
  if (doc.is_null()) doc = Value::string(substitute);
  if (!doc.is_object() && !doc.is_array()) return;
  // As walk does: a stack of the containers it is inside, and where in each.
  struct Inside {
    Value* container;
    std::size_t next;
  };
  // Children are replaced in place and no entry is added or removed, so the pointers held on the
  // stack stay valid.
  std::vector<Inside> stack{Inside{&doc, 0}};
  while (!stack.empty()) {
    Inside& inside = stack.back();
    Value* child;
    if (inside.container->is_object()) {
      Object::Entries& entries = inside.container->as_object().entries();
      if (inside.next == entries.size()) {
        stack.pop_back();
        continue;
      }
      child = &entries[inside.next++].value;
    } else {
      Array& items = inside.container->as_array();
      if (inside.next == items.size()) {
        stack.pop_back();
        continue;
      }
      child = &items[inside.next++];
    }
    // A replaced value is a string, so it is never descended into.
    if (child->is_null()) {
      *child = Value::string(substitute);
    } else if (child->is_object() || child->is_array()) {
      stack.push_back(Inside{child, 0});
    }
  }
}

// Returns the document unchanged when no float is NaN or infinite; otherwise it returns all of
// them, in document order, with their paths.
std::expected<Value, NonFiniteFloat> to_json(Value doc) {
  NonFiniteFloat record;
  auto visit = [&](const Value& v, const std::vector<Level>& levels) {
    if (v.kind() != Kind::Number) return;
    Number n = v.as_number();
    // Numbers in an integer representation are never reported here.
    if (n.repr == Number::Repr::Float && !std::isfinite(n.f)) record.entries.emplace_back(materialize(levels), n.f);
  };
  walk(doc, visit);
  if (!record.entries.empty()) return std::unexpected(std::move(record));
  return doc;
}

std::expected<Value, TomlConvertError> to_toml(Value doc) {
  NullInToml nulls;
  IntegerOutOfRange integers;
  BadDatetime datetimes;
  auto visit = [&](const Value& v, const std::vector<Level>& levels) {
    switch (v.kind()) {
      case Kind::Null: nulls.entries.push_back(materialize(levels)); break;
      case Kind::Number: {
        Number n = v.as_number();
        // Every number held as UInt is reported; numbers in other representations pass.
        if (n.repr == Number::Repr::UInt) integers.entries.emplace_back(materialize(levels), n.u);
        break;
      }
      case Kind::Datetime:
        if (!is_valid_datetime(v.as_text())) {
          datetimes.entries.emplace_back(materialize(levels), std::string(v.as_text()));
        }
        break;
      default: break;
    }
  };
  walk(doc, visit);
  // Only one kind of record is returned, even when several kinds were found: nulls first, then
  // integers, then datetimes.
  if (!nulls.entries.empty()) return std::unexpected(TomlConvertError{std::move(nulls)});
  if (!integers.entries.empty()) return std::unexpected(TomlConvertError{std::move(integers)});
  if (!datetimes.entries.empty()) return std::unexpected(TomlConvertError{std::move(datetimes)});
  return doc;
}

std::expected<std::string, Error> render_document(Value doc, Format format, bool pretty,
                                                  const std::optional<std::string>& null_as, std::size_t size_hint,
                                                  std::string buffer, DetachedMembers* detached) {
  // The text reuses the caller's storage, and clear keeps its capacity.
  std::string text = std::move(buffer);
  text.clear();
  // Remembered so the later check can tell whether reserve moved the text to new storage.
  const char* storage = text.data();
  if (size_hint > 0 && text.capacity() < size_hint) {
    // Reserves a quarter more than the hint plus 4096 bytes: a hint of 1,000,000 reserves
    // 1,254,096.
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
    // Null substitution applies only to TOML; JSON output keeps its nulls.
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
  // Guarantees the trailing line feed, so an empty text becomes "\n".
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

}  // namespace velm
