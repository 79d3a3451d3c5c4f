#include "core/key_spots.hpp"

#include <cstring>

namespace velm {

TextSpot SpotFinder::at(std::size_t offset) noexcept {
  if (offset > text_.size()) offset = text_.size();
  if (offset < at_) {
    // Back to the start of the line that holds the offset: count the lines
    // between, then the characters from that line's start.
    std::size_t start = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (start >= line_start_) {
      column_ = 1;
    } else {
      for (std::size_t i = start; i < line_start_; ++i) line_ -= text_[i] == '\n';
      column_ = 1;
    }
    line_start_ = start;
    at_ = start;
  }
  const char* p = text_.data();
  for (;;) {
    const void* nl = std::memchr(p + at_, '\n', offset - at_);
    if (nl == nullptr) break;
    ++line_;
    line_start_ = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
    at_ = line_start_;
    column_ = 1;
  }
  for (std::size_t i = at_; i < offset; ++i) column_ += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
  at_ = offset;
  return TextSpot{line_, column_};
}

}  // namespace velm
