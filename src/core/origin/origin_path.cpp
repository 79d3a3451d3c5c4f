/*
 * Turns a path of string keys and integer indices into one line of text and reads such text back
 * into a path. Writing joins keys with `.` and puts indices in `[n]`; a key goes out bare unless
 * needs_quotes finds a character that would make the text ambiguous or change what a terminal
 * shows, and then append_quoted writes it in double quotes with escapes. Reading is the reverse:
 * take_key reads one bare or quoted key from a shared cursor, then a loop reads the `.key` and
 * `[n]` segments that follow. Both directions use the same code point decoding, `hidden` set and
 * hex digits, so any key the writer escapes the reader can restore.
 */
#include "core/origin/origin_path.hpp"

#include <charconv>
#include <cstdint>

#include "core/utf8.hpp"

namespace velm {

namespace {

// Lowercase hex digits, indexed by a 4-bit value.
constexpr char kHex[] = "0123456789abcdef";

// The code point of a valid sequence of `n` bytes at `p`.
std::uint32_t code_point(const char* p, std::size_t n) noexcept {
  // Bytes are cast through unsigned char so that values from 0x80 up don't sign-extend; the lead
  // byte's length bits are masked off, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [p](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Characters a terminal shows as nothing, as blank, or that reorder the text
// around them; controls too.
bool hidden(std::uint32_t c) noexcept {
  // The 0x7F-0xA0 range takes in DEL, the C1 controls and the no-break space.
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
         c == 0x3000 || c == 0xFEFF;
}

bool needs_quotes(std::string_view key) noexcept {
  if (key.empty()) return true;
  const char* p = key.data();
  const char* end = p + key.size();
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      // `b <= 0x20` catches the space as well as every ASCII control.
      if (b <= 0x20 || b == 0x7F || b == '.' || b == '[' || b == ']' || b == '"' || b == '\\') return true;
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    // A byte from 0x80 up with a sequence length below 2 is not valid UTF-8, so the key must be
    // quoted to escape it.
    if (n < 2 || hidden(code_point(p, n))) return true;
    p += n;
  }
  return false;
}

void append_u(std::string& out, std::uint32_t c) {
  const char escape[] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
  out.append(escape, sizeof escape);
}

void append_quoted(std::string& out, std::string_view key) {
  out += '"';
  const char* p = key.data();
  const char* end = p + key.size();
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            append_u(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n < 2) {
      // A byte that starts no valid sequence is written by value, e.g. 0xFF becomes \xff, which
      // the parser's `\x` case turns back into the same byte.
      const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
      out.append(escape, sizeof escape);
      ++p;
      continue;
    }
    const std::uint32_t c = code_point(p, n);
    if (hidden(c)) {
      append_u(out, c);
    } else {
      out.append(p, n);
    }
    p += n;
  }
  out += '"';
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_origin_key(std::string& out, std::string_view key) {
  if (needs_quotes(key)) {
    append_quoted(out, key);
  } else {
    out += key;
  }
}

void append_origin_path(std::string& out, const Path& path) {
  // A dot goes only between keys, never first and never before an index: ["a", 3, "b.c"] gives
  // a[3]."b.c".
  bool first = true;
  for (const Segment& segment : path) {
    if (const std::string* key = std::get_if<std::string>(&segment)) {
      if (!first) out += '.';
      append_origin_key(out, *key);
    } else {
      // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot fail here.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::get<std::uint64_t>(segment));
      out += '[';
      out.append(buf, end);
      out += ']';
    }
    first = false;
  }
}

std::string origin_path(const Path& path) {
  std::string out;
  append_origin_path(out, path);
  return out;
}

std::expected<Path, PathError> parse_origin_path(std::string_view text) {
  using Code = PathError::Code;
  // Every failure but the empty path carries the whole input text.
  auto fail = [&](Code code) { return std::unexpected(PathError{code, std::string(text)}); };
  if (text.empty()) return std::unexpected(PathError{Code::EmptyPath, {}});
  Path path;
  std::size_t pos = 0;
  // A key from `pos`: quoted, or up to the next `.` or `[`.
  auto take_key = [&]() -> std::expected<std::string, PathError> {
    // A quoted key ends at its first unescaped quote; running out of text first is BadQuote.
    if (pos < text.size() && text[pos] == '"') {
      std::string key;
      ++pos;
      for (;;) {
        if (pos >= text.size()) return fail(Code::BadQuote);
        const char c = text[pos++];
        if (c == '"') return key;
        if (c != '\\') {
          key += c;
          continue;
        }
        if (pos >= text.size()) return fail(Code::BadQuote);
        const char e = text[pos++];
        switch (e) {
          case '"': key += '"'; break;
          case '\\': key += '\\'; break;
          case '/': key += '/'; break;
          case 'b': key += '\b'; break;
          case 'f': key += '\f'; break;
          case 'n': key += '\n'; break;
          case 'r': key += '\r'; break;
          case 't': key += '\t'; break;
          case 'x': {
            if (pos + 2 > text.size() || hex_digit(text[pos]) < 0 || hex_digit(text[pos + 1]) < 0) {
              return fail(Code::BadQuote);
            }
            key += static_cast<char>(hex_digit(text[pos]) * 16 + hex_digit(text[pos + 1]));
            pos += 2;
            break;
          }
          case 'u': {
            auto unit = [&]() -> int {
              if (pos + 4 > text.size()) return -1;
              int v = 0;
              for (std::size_t i = 0; i < 4; ++i) {
                const int d = hex_digit(text[pos + i]);
                if (d < 0) return -1;
                v = v * 16 + d;
              }
              pos += 4;
              return v;
            };
            int c1 = unit();
            if (c1 < 0) return fail(Code::BadQuote);
            std::uint32_t c = static_cast<std::uint32_t>(c1);
            if (c >= 0xD800 && c < 0xDC00) {
              if (pos + 2 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return fail(Code::BadQuote);
              pos += 2;
              const int c2 = unit();
              // A failed read returns -1, which is below 0xDC00 and so fails here too.
              if (c2 < 0xDC00 || c2 >= 0xE000) return fail(Code::BadQuote);
              c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(c2) - 0xDC00);
            } else if (c >= 0xDC00 && c < 0xE000) {
              return fail(Code::BadQuote);
            }
            append_utf8(key, c);
            break;
          }
          default: return fail(Code::BadQuote);
        }
      }
    }
    const std::size_t start = pos;
    // A bare key runs to the next `.` or `[`; a `]` or `"` inside it is an error, since quotes may
    // only open a key.
    while (pos < text.size() && text[pos] != '.' && text[pos] != '[') {
      if (text[pos] == ']' || text[pos] == '"') return fail(text[pos] == ']' ? Code::BadIndex : Code::BadQuote);
      ++pos;
    }
    // An empty bare key, as in "a..b" or a trailing dot, is refused.
    if (pos == start) return fail(Code::EmptySegment);
    return std::string(text.substr(start, pos - start));
  };

  // The path must start with a key, so "[0]" fails with EmptySegment.
  auto first = take_key();
  if (!first) return std::unexpected(std::move(first.error()));
  path.emplace_back(std::move(*first));
  while (pos < text.size()) {
    // After a bare key the cursor sits on `.`, `[` or the end; after a quoted key any other
    // character is an error.
    const char c = text[pos++];
    if (c == '.') {
      auto key = take_key();
      if (!key) return std::unexpected(std::move(key.error()));
      path.emplace_back(std::move(*key));
    } else if (c == '[') {
      std::uint64_t index = 0;
      if (!read_path_index(text, pos, index)) return fail(Code::BadIndex);
      path.emplace_back(index);
    } else {
      return fail(Code::BadQuote);  // text after a closing quote
    }
  }
  return path;
}

}  // namespace velm
