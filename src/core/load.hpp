// Layer loading: FILE arguments and stdin read whole as UTF-8, parsed as JSON or TOML, checked to be objects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/origin/key_spots.hpp"
#include "core/platform/platform.hpp"
#include "core/value.hpp"

namespace velm {

enum class Format { Json, Toml };
const char* format_name(Format format) noexcept;  // "json" or "toml"

struct LoadError {
  enum class Code { StdinNeedsFormat, Directory, UnknownExtension };
  Code code;
  std::string path;  // the argument as passed (bytes), for Directory and UnknownExtension

  std::string message() const;
};

struct Layer {
  Value doc;
  Format format;
  std::size_t text_size = 0;  // bytes of the text it was read from, to size the output
};

struct Source {
  std::string label;
  Format format;
  std::string text;
  std::string context;  // "reading `label`" or "reading stdin": where a fault of the text itself goes
};

// Loads the arguments in order; the first failure ends the call and later
// arguments are never opened.
//
// With `text_buffer`, the texts are read one after another into one recycled
// buffer, which is handed back (holding the last text) for the caller to write
// the output into: memory already touched costs no new page faults.
std::expected<std::vector<Layer>, Error> load_layers(const std::vector<std::string>& files,
                                                     std::optional<Format> override_format,
                                                     std::string* text_buffer = nullptr);
// The text is read into `buffer`'s storage when it is large enough (see read_all).
// A TOML text is checked for UTF-8 as it is read, a JSON text only by parse_source.
std::expected<Source, Error> read_source(const std::string& argument, std::optional<Format> override_format,
                                         std::string buffer = {});
// The layer of a source: its document, which must be an object. A JSON text
// that is not UTF-8 fails as it would have when read.
// With `spots`, also where the keys of the document's objects stand in the text.
std::expected<Value, Error> parse_source(const Source& source, KeySpots* spots = nullptr);
// One argument loaded as load_layers loads it; with `spots`, as parse_source.
std::expected<Layer, Error> load_layer(const std::string& file, std::optional<Format> override_format,
                                       KeySpots* spots = nullptr);
std::optional<Format> infer_format(std::string_view path) noexcept;
// Whether the FILE arguments may be large enough for a run to split its work
// in two: files of a megabyte or more together, or stdin, whose size is not known.
bool inputs_may_split(const std::vector<std::string>& files) noexcept;

namespace detail {
// Large files are read in pieces of this size, taken in turn by two threads;
// files of less than two such pieces in two halves (see read_piece).
inline constexpr std::size_t kReadPiece = 2 * 1024 * 1024;
// The size of the pieces a file of `size` bytes is read in.
constexpr std::size_t read_piece(std::size_t size) noexcept {
  constexpr std::size_t kRound = 64 * 1024;
  return size >= 2 * kReadPiece ? kReadPiece : ((size + 1) / 2 + kRound - 1) / kRound * kRound;
}
}  // namespace detail

// Whether a text is UTF-8, when known.
enum class Utf8 { Unknown, Valid, Invalid };

// The whole content of an open file from its position on, in one allocation when its size
// is known: `buffer`'s storage when it is large enough, else a new one with room
// to spare for an output text somewhat larger than the input. Large files are
// checked for UTF-8 as they are read: with `utf8`, the outcome, or Unknown
// when the text was not checked.
std::expected<std::string, OsError> read_all(platform::File& file, std::string buffer = {}, Utf8* utf8 = nullptr);

}  // namespace velm
