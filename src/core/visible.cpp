/*
 * Makes text safe to show on a terminal by copying plain bytes in runs and writing escapes for C0
 * and DEL, C1 controls, line and paragraph separators, bidirectional controls and bytes of invalid
 * UTF-8. append_report_text applies this line by line and cuts long lines in the middle. The JSON
 * helpers find the same three-byte characters by scanning for their lead byte 0xE2. char_count
 * counts characters by skipping continuation bytes.
 */
#include "core/visible.hpp"

#include "core/utf8.hpp"

namespace velm {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char b) {
  const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
  out.append(escape, sizeof escape);
}

// The line and paragraph separators (U+2028, U+2029) and the bidirectional
// embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069), which
// a terminal may act on: a valid three-byte sequence at `p`.
bool reordering(const char* p) noexcept {
  // Reads p[1] and p[2] before checking the lead byte, so callers must guarantee three readable
  // bytes at p.
  const auto b1 = static_cast<unsigned char>(p[1]);
  const auto b2 = static_cast<unsigned char>(p[2]);
  if (static_cast<unsigned char>(p[0]) != 0xE2) return false;
  return (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

void append_visible(std::string& out, std::string_view text, bool keep_line_feeds) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;  // bytes copied as they are, up to p
  while (p < end) {
    auto b = static_cast<unsigned char>(*p);
    if (b >= 0x20 && b < 0x7F) {
      ++p;
      continue;
    }
    if (b == '\n' && keep_line_feeds) {
      ++p;
      continue;
    }
    // A byte at or above 0x80 with a length of 1 is treated as invalid: only that byte is escaped,
    // and the next byte is examined afresh.
    std::size_t n = b < 0x80 ? 1 : utf8_sequence_length(p, end);
    bool c1 = n == 2 && b == 0xC2 && static_cast<unsigned char>(p[1]) < 0xA0;
    bool reorders = n == 3 && reordering(p);
    if (n > 1 && !c1 && !reorders) {
      p += n;
      continue;
    }
    // The unchanged run is flushed before the escape so that the output keeps the input's order.
    out.append(run, p);
    if (c1) {
      auto code = static_cast<unsigned char>(p[1]);
      const char escape[] = {'\\', 'u', '{', kHex[code >> 4], kHex[code & 15], '}'};
      out.append(escape, sizeof escape);
      p += 2;
    } else if (reorders) {
      const unsigned code = ((static_cast<unsigned char>(p[1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(p[2]) & 0x3Fu);
      const char escape[] = {'\\', 'u', '{', '2', kHex[(code >> 8) & 15], kHex[(code >> 4) & 15], kHex[code & 15], '}'};
      out.append(escape, sizeof escape);
      p += 3;
    } else {
      append_byte_escape(out, b);
      ++p;
    }
    run = p;
  }
  out.append(run, end);
}

std::string visible(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  append_visible(out, text, keep_line_feeds);
  return out;
}

void append_report_text(std::string& out, std::string_view text, std::size_t max_line) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start <= max_line) {
      append_visible(out, text.substr(start, end - start));
    } else {
      // The line is longer than max_line, so head_end lies inside it. Backing off continuation
      // bytes keeps the cut from splitting a character. With max_line 1000, about 500 bytes are
      // kept at each end.
      std::size_t head_end = start + max_line / 2;
      while (head_end > start && continuation(head_end)) --head_end;
      std::size_t tail_start = end - max_line / 2;
      while (tail_start < end && continuation(tail_start)) ++tail_start;
      append_visible(out, text.substr(start, head_end - start));
      out += "...";
      append_visible(out, text.substr(tail_start, end - tail_start));
    }
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
}

bool has_reordering(std::string_view text) noexcept {
  // The check i + 2 < size guarantees the three bytes that reordering reads.
  for (std::size_t i = text.find('\xE2'); i != std::string_view::npos; i = text.find('\xE2', i + 1)) {
    if (i + 2 < text.size() && reordering(text.data() + i)) return true;
  }
  return false;
}

void escape_reordering_in_json(std::string& json, std::size_t from) {
  std::size_t i = json.find('\xE2', from);
  if (i == std::string::npos) return;
  // When no 0xE2 byte is found, json is left untouched.
  std::string out(json, 0, i);
  std::size_t copied = i;
  for (; i != std::string::npos; i = json.find('\xE2', i + 1)) {
    if (i + 2 >= json.size() || !reordering(json.data() + i)) continue;
    out.append(json, copied, i - copied);
    const unsigned code = ((static_cast<unsigned char>(json[i + 1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(json[i + 2]) & 0x3Fu);
    const char escape[] = {'\\', 'u', '2', '0', kHex[(code >> 4) & 15], kHex[code & 15]};
    out.append(escape, sizeof escape);
    copied = i + 3;
    // Together with the loop's +1, this skips all three bytes of the replaced character.
    i += 2;
  }
  out.append(json, copied);
  json = std::move(out);
}

std::size_t char_count(std::string_view utf8) noexcept {
  std::size_t count = 0;
  // Each byte of invalid UTF-8 counts as one character unless it looks like a continuation byte.
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace velm
