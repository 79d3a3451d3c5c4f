// Shared by the TOML key spot tests and the TOML fuzzer: checks the spots a
// read recorded against the text, by reading the key found at each spot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "core/origin/key_spots.hpp"
#include "core/value.hpp"

namespace velm::toml_test {

// The byte offset of `spot` in `text` (after a byte order mark, from where the
// reader counts), or nothing when the spot lies outside the text.
inline std::optional<std::size_t> offset_of(std::string_view text, TextSpot spot) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t i = 0;
  for (std::uint64_t line = 1; line < spot.line; ++line) {
    i = text.find('\n', i);
    if (i == std::string_view::npos) return std::nullopt;
    ++i;
  }
  for (std::uint64_t column = 1; column < spot.column; ++column) {
    if (i >= text.size() || text[i] == '\n') return std::nullopt;
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  if (i >= text.size()) return std::nullopt;
  return i;
}

// The key that starts at `at` in `text` (counted after a byte order mark),
// decoded: a bare key, a literal key or a basic key with its escapes. Nothing
// when no key starts there.
inline std::optional<std::string> key_at(std::string_view text, std::size_t at) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (at >= text.size()) return std::nullopt;
  auto bare = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  std::string key;
  std::size_t i = at;
  if (text[i] == '\'') {
    std::size_t close = text.find('\'', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(i + 1, close - i - 1));
  }
  if (text[i] != '"') {
    while (i < text.size() && bare(text[i])) key += text[i++];
    if (key.empty()) return std::nullopt;
    return key;
  }
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\') {
      key += text[i];
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    int digits = 0;
    switch (text[i]) {
      case 'b': key += '\b'; break;
      case 't': key += '\t'; break;
      case 'n': key += '\n'; break;
      case 'f': key += '\f'; break;
      case 'r': key += '\r'; break;
      case 'e': key += '\x1B'; break;
      case '"': key += '"'; break;
      case '\\': key += '\\'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    std::uint32_t cp = 0;
    for (int d = 0; d < digits; ++d) {
      char c = ++i < text.size() ? text[i] : '\0';
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return std::nullopt;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    if (cp > 0x10FFFF) return std::nullopt;
    append_utf8(key, cp);
  }
  if (i >= text.size()) return std::nullopt;
  return key;
}

// What is wrong with the spots of `obj` and the objects under it, or an empty
// text. Every member of a table outside arrays must have a spot; inside arrays
// spots are optional, but any that is recorded must hold too. A spot must lie
// inside the text and start a key that decodes to the member's key.
inline std::string check_key_spots(std::string_view text, const Object& obj, const KeySpots& spots,
                                   bool in_array = false, std::size_t depth = 0) {
  if (depth > 1000) return {};
  const auto& entries = obj.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const TextSpot spot = spots.at(obj, i);
    const std::string where = "member \"" + std::string(e.key.view()) + "\"";
    if (!spot.known()) {
      if (!in_array) return where + ": no spot";
    } else {
      auto at = offset_of(text, spot);
      if (!at) {
        return where + ": spot " + std::to_string(spot.line) + ":" + std::to_string(spot.column) + " outside the text";
      }
      auto key = key_at(text, *at);
      if (!key || *key != e.key.view()) {
        return where + ": spot " + std::to_string(spot.line) + ":" + std::to_string(spot.column) + " starts " +
               (key ? "key \"" + *key + "\"" : std::string("no key"));
      }
    }
    std::string fault;
    if (e.value.is_object()) {
      fault = check_key_spots(text, e.value.as_object(), spots, in_array, depth + 1);
    } else if (e.value.is_array()) {
      for (const Value& item : e.value.as_array()) {
        if (item.is_object()) fault = check_key_spots(text, item.as_object(), spots, true, depth + 1);
        if (!fault.empty()) break;
      }
    }
    if (!fault.empty()) return where + " > " + fault;
  }
  return {};
}

}  // namespace velm::toml_test
