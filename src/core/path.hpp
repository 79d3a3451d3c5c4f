// Key paths: `servers[0].host` parsed into keys and indexes, displayed, and followed into a document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/value.hpp"

namespace velm {

// One step of a path: an object key or an array index. A Key never equals an Index.
using Segment = std::variant<std::string, std::uint64_t>;
using Path = std::vector<Segment>;

struct PathError {
  enum class Code { MissingEquals, EmptyPath, EmptySegment, BadIndex, IndexInKeyPath, TooDeep, BadQuote };
  Code code;
  std::string path;  // the input text, or for IndexInKeyPath the displayed path

  std::string message() const;
};

std::expected<Path, PathError> parse_path(std::string_view text);
// Reads the index of a `[n]` step whose digits start at `pos` (just after the
// `[`) and leaves `pos` after the `]`. False when there are no digits, no `]`
// right after them, or a number beyond 64 bits; leading zeros are allowed.
bool read_path_index(std::string_view text, std::size_t& pos, std::uint64_t& index) noexcept;
std::string display_path(const Path& path);
void append_display(std::string& out, const Segment& segment);
// The value at `path` inside `root`, or nullptr.
const Value* lookup_path(const Value& root, const Path& path) noexcept;
Path child_path(const Path& path, Segment segment);
std::expected<std::vector<std::string>, PathError> into_keys(Path path);

struct PathHash {
  std::size_t operator()(const Path& path) const noexcept;
};

}  // namespace velm
