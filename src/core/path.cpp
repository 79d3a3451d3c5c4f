/*
 * Converts path text such as servers[0].host into a sequence of key and index segments, turns
 * segments back into display text, follows them into a document, and hashes them. parse_path reads
 * a leading key, then any mix of .key and [n] steps, and uses read_path_index for the digits.
 * display_path joins keys with dots and puts indexes in brackets. into_keys narrows a path to keys
 * only, and PathHash lets a Path serve as the key of a hash container.
 */
#include "core/path.hpp"

#include <charconv>

namespace velm {

// Each code maps to one text; the texts about a path quote the stored text.
std::string PathError::message() const {
  switch (code) {
    case Code::MissingEquals: return "expected KEY.PATH=VALUE";
    case Code::EmptyPath: return "empty path";
    case Code::EmptySegment: return "empty segment in path `" + path + "`";
    case Code::BadIndex: return "malformed index in path `" + path + "`";
    case Code::BadQuote: return "malformed quoted key in path `" + path + "`";
    case Code::IndexInKeyPath:
      return "`" + path + "` contains an array index; merge paths take keys only";
    case Code::TooDeep:
      return "the keys of the path and the value nest deeper than " + std::to_string(kMaxNesting) +
             " levels; documents nest at most " + std::to_string(kMaxNesting) + " levels deep";
  }
  // Reached only for a value outside the listed codes.
  return {};
}

namespace {

// A key runs up to the first of these characters, so keys read by parse_path never contain them.
bool is_delimiter(char c) noexcept { return c == '.' || c == '[' || c == ']'; }

}  // namespace

bool read_path_index(std::string_view text, std::size_t& pos, std::uint64_t& index) noexcept {
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  // Fails on "]" with no digits, on digits at the end of the text, and on digits followed by
  // anything but "]".
  if (pos == start || pos >= text.size() || text[pos] != ']') return false;
  // Leading zeros are allowed and may be many; skip them before converting.
  std::size_t digits = start;
  while (digits + 1 < pos && text[digits] == '0') ++digits;
  // Starting at the last leading zero keeps one digit: "000]" converts "0" and "007]" converts
  // "7". from_chars fails for values above 18446744073709551615, which fails the read.
  auto [end, ec] = std::from_chars(text.data() + digits, text.data() + pos, index);
  if (ec != std::errc() || end != text.data() + pos) return false;
  ++pos;  // the ']'
  return true;
}

std::expected<Path, PathError> parse_path(std::string_view text) {
  using Code = PathError::Code;
  // Errors from here carry the whole input text, not just the bad segment.
  auto fail = [&](Code code) { return std::unexpected(PathError{code, std::string(text)}); };
  if (text.empty()) return std::unexpected(PathError{Code::EmptyPath, {}});

  Path path;
  std::size_t pos = 0;
  auto take_key = [&]() -> std::string_view {
    std::size_t start = pos;
    while (pos < text.size() && !is_delimiter(text[pos])) ++pos;
    return text.substr(start, pos - start);
  };

  std::string_view first = take_key();
  // The path must open with a key. A leading "]" is a bad index and a leading "." or "[" is an
  // empty segment, so "[0]" fails.
  if (first.empty()) return fail(text[0] == ']' ? Code::BadIndex : Code::EmptySegment);
  path.emplace_back(std::string(first));

  // Each step starts at a delimiter: "servers[0].host" gives "servers", 0, "host". "a..b" and "a."
  // fail as empty segments, while "a]" and "a[0]b" fail as bad indexes.
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '.') {
      std::string_view key = take_key();
      if (key.empty()) return fail(Code::EmptySegment);
      path.emplace_back(std::string(key));
    } else if (c == '[') {
      std::uint64_t index = 0;
      if (!read_path_index(text, pos, index)) return fail(Code::BadIndex);
      path.emplace_back(index);
    } else {
      return fail(Code::BadIndex);
    }
  }
  return path;
}

void append_display(std::string& out, const Segment& segment) {
  if (const auto* key = std::get_if<std::string>(&segment)) {
    // A dot goes only between segments, so "a", 0, "b" shows as a[0].b and a leading index shows
    // as [0].
    if (!out.empty()) out += '.';
    out += *key;
  } else {
    // Twenty digits hold any uint64_t, so 24 bytes suffice.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(segment));
    out += '[';
    out.append(buf, end);
    out += ']';
  }
}

std::string display_path(const Path& path) {
  std::string out;
  for (const Segment& segment : path) append_display(out, segment);
  return out;
}

// An empty path yields root. A key step on a non-object or a missing key yields nullptr, and so
// does an index step on a non-array or past its end.
const Value* lookup_path(const Value& root, const Path& path) noexcept {
  const Value* current = &root;
  for (const Segment& segment : path) {
    if (const auto* key = std::get_if<std::string>(&segment)) {
      if (!current->is_object()) return nullptr;
      current = current->as_object().find(*key);
      if (current == nullptr) return nullptr;
    } else {
      std::uint64_t index = std::get<std::uint64_t>(segment);
      if (!current->is_array() || index >= current->as_array().size()) return nullptr;
      current = &current->as_array()[index];
    }
  }
  return current;
}

// Returns a copy of path with segment appended; the argument path is left unchanged.
Path child_path(const Path& path, Segment segment) {
  Path child;
  child.reserve(path.size() + 1);
  child = path;
  child.push_back(std::move(segment));
  return child;
}

std::expected<std::vector<std::string>, PathError> into_keys(Path path) {
  // All segments are checked before any string is moved, so the error can still display the full
  // path.
  for (const Segment& segment : path) {
    if (std::holds_alternative<std::uint64_t>(segment)) {
      return std::unexpected(PathError{PathError::Code::IndexInKeyPath, display_path(path)});
    }
  }
  std::vector<std::string> keys;
  keys.reserve(path.size());
  for (Segment& segment : path) keys.push_back(std::move(std::get<std::string>(segment)));
  return keys;
}

std::size_t PathHash::operator()(const Path& path) const noexcept {
  // Each segment's hash is mixed into the running value together with shifts of that value, so the
  // order of segments changes the result. An empty path hashes to the seed.
  std::size_t h = 0x9E3779B97F4A7C15ull;
  for (const Segment& segment : path) {
    // Index hashes get an extra xor, so they mix differently from key hashes of equal value.
    std::size_t part = std::holds_alternative<std::string>(segment)
                           ? std::hash<std::string>{}(std::get<std::string>(segment))
                           : std::hash<std::uint64_t>{}(std::get<std::uint64_t>(segment)) ^ 0x5bd1e995;
    h ^= part + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace velm
