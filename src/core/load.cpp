#include "core/load.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>

#include "core/arena.hpp"
#include "core/cores.hpp"
#include "core/json.hpp"
#include "core/platform/platform.hpp"
#include "core/utf8.hpp"
#include "core/toml.hpp"

namespace velm {

const char* format_name(Format format) noexcept { return format == Format::Json ? "json" : "toml"; }

std::string LoadError::message() const {
  switch (code) {
    case Code::StdinNeedsFormat: return "`-` reads stdin, which has no extension";
    case Code::Directory: return "`" + lossy_utf8(path) + "` is a directory; velm takes files as layers";
    case Code::UnknownExtension: return "cannot infer a format from `" + lossy_utf8(path) + "`";
  }
  return {};
}

constexpr std::size_t kPopulateFrom = 1024 * 1024;
// Regular files from this size on are read by two threads; sooner when the run
// keeps a thread ready, which takes its piece at once.
constexpr std::size_t kSplitReadFrom = 4 * 1024 * 1024;
constexpr std::size_t kSplitReadWithStandbyFrom = 1024 * 1024;

std::size_t split_read_from() noexcept {
  return detail::current_standby != nullptr ? kSplitReadWithStandbyFrom : kSplitReadFrom;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reads a regular file of `file_size` bytes from its current offset into `to`,
// a piece at a time on two threads, and leaves the offset after what was read,
// as reading it in one go would. Pieces are taken in order by whichever
// thread is free, so a second thread that starts late (its processor may have
// to be woken first) only takes fewer. Returns the bytes read (fewer if the
// file shrank), or nothing when the file is not worth reading this way or no
// thread can be had; the caller then reads the plain way.
//
// Each piece is also checked for UTF-8 while its bytes are fresh in the cache,
// cut where characters start: from the first start in the piece to the last
// one (at most three continuation bytes follow a character's first byte, so
// a start lies within four bytes of any point unless the text is not UTF-8).
// The few bytes around each cut are checked once all pieces are in. `utf8`
// tells the outcome when the whole file was read, and stays Unknown otherwise;
// without it nothing is checked.
std::optional<std::expected<std::size_t, OsError>> read_in_pieces(platform::File& file, char* to,
                                                                  std::uint64_t file_size, Utf8* utf8) {
  const std::optional<std::uint64_t> start = file.position();
  if (!start || *start > file_size || file_size - *start < split_read_from()) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(file_size - *start);
  const std::size_t piece_size = detail::read_piece(size);
  const std::size_t count = (size + piece_size - 1) / piece_size;
  struct Piece {
    std::expected<std::size_t, OsError> read = 0;
    std::size_t check_from = 0, check_to = 0;  // the part checked with the piece
    bool valid = false;
  };
  std::vector<Piece> pieces(count);
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      Piece& piece = pieces[k];
      const std::size_t from = k * piece_size, to_end = std::min(size, from + piece_size);
      populate_pages(to + from, to_end - from);
      piece.read = file.read_at(to + from, to_end - from, *start + from);
      if (!piece.read || *piece.read != to_end - from || utf8 == nullptr) continue;
      std::size_t first = from;
      if (k > 0) {
        while (first < to_end && first < from + 4 && is_continuation(to[first])) ++first;
        if (first == from + 4) continue;  // four continuation bytes in a row: not UTF-8
      }
      std::size_t last = to_end;
      if (k + 1 < count) {
        last = to_end - 1;
        for (int steps = 1; last > first && is_continuation(to[last]) && steps < 4; ++steps) --last;
        if (is_continuation(to[last])) continue;  // no start in the last four bytes: not UTF-8
      }
      piece.check_from = first;
      piece.check_to = last;
      piece.valid = is_valid_utf8(std::string_view(to + first, last - first));
    }
  };
  Task helper;
  try {
    helper.start(work);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  work();
  helper.join();

  std::size_t done = 0;
  bool whole = true, valid = true;
  for (std::size_t k = 0; k < count; ++k) {
    if (!pieces[k].read) return std::unexpected(pieces[k].read.error());
    done += *pieces[k].read;
    if (done != std::min(size, (k + 1) * piece_size)) {
      whole = false;  // the file shrank: what follows is not next to what came before
      break;
    }
    valid = valid && pieces[k].valid;
    if (valid && k + 1 < count) {
      // Between this piece's last start and the next one's first (set once that piece passed).
      std::size_t gap_from = pieces[k].check_to;
      valid = pieces[k + 1].valid &&
              is_valid_utf8(std::string_view(to + gap_from, pieces[k + 1].check_from - gap_from));
    }
  }
  if (whole && utf8 != nullptr) *utf8 = valid ? Utf8::Valid : Utf8::Invalid;
  if (auto moved = file.seek(*start + done); !moved) return std::unexpected(moved.error());
  return done;
}

std::expected<std::string, OsError> read_all(platform::File& file, std::string buffer, Utf8* utf8) {
  Utf8 checked = Utf8::Unknown;
  const std::optional<std::uint64_t> file_size = file.regular_size();
  const std::size_t expected_size = file_size ? static_cast<std::size_t>(*file_size) : 0;
  std::string text = std::move(buffer);
  text.clear();
  std::size_t used = 0;
  // One byte more than the file's size, so that a file read whole needs no
  // second allocation to see the end. A new allocation gets half as much again:
  // the command writes its output into the same storage, and pages that are
  // never touched cost nothing.
  std::size_t capacity = expected_size > 0 ? expected_size + 1 : 64 * 1024;
  if (text.capacity() < capacity) capacity += capacity / 2 + 4096;
  capacity = std::max(capacity, text.capacity());
  if (expected_size >= split_read_from() && have_second_core()) {
    text.resize_and_overwrite(capacity, [](char*, std::size_t n) { return n; });
    advise_huge_pages(text);
    // The plain reads below then only see the end of the file (or what it grew by).
    if (auto read = read_in_pieces(file, text.data(), *file_size, utf8 != nullptr ? &checked : nullptr)) {
      if (!*read) return std::unexpected(read->error());
      used = **read;
    }
  }
  const std::size_t checked_size = used;
  for (;;) {
    if (used == text.size()) {
      std::size_t grow = used < capacity ? capacity : used * 2;
      text.resize_and_overwrite(grow, [](char*, std::size_t n) { return n; });
      advise_huge_pages(text);
      // A large file's pages are mapped at once rather than faulted in by the read.
      if (expected_size > kPopulateFrom && used < expected_size) {
        populate_pages(text.data() + used, std::min(expected_size, grow) - used);
      }
    }
    auto n = file.read(text.data() + used, text.size() - used);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  text.resize(used);
  // The check covers the pieces only: a file that grew meanwhile is checked whole by the caller.
  if (utf8 != nullptr) *utf8 = used == checked_size ? checked : Utf8::Unknown;
  return text;
}

bool inputs_may_split(const std::vector<std::string>& files) noexcept {
  constexpr std::uint64_t kLarge = 1024 * 1024;
  std::uint64_t total = 0;
  for (const std::string& file : files) {
    if (file == "-") return true;
    auto status = platform::path_status(file);
    if (!status) return true;
    if (status->kind == platform::PathStatus::Kind::Regular) total += status->size;
    if (total >= kLarge) return true;
  }
  return false;
}

std::optional<Format> infer_format(std::string_view path) noexcept {
  // The file name is the last component, as path components count it: trailing
  // separators and "." components do not end a name ("conf/a.json/." names a.json).
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 4) return std::nullopt;
  char lower[4];
  for (int i = 0; i < 4; ++i) {
    char c = ext[static_cast<std::size_t>(i)];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view folded(lower, 4);
  if (folded == "json") return Format::Json;
  if (folded == "toml") return Format::Toml;
  return std::nullopt;
}

namespace {

// Reads the whole text and, for TOML, checks it for UTF-8. A JSON text is
// checked as it is parsed (see parse_source).
std::expected<std::string, Error> read_text(platform::File& file, const std::string& context, Format format,
                                            std::string buffer) {
  Utf8 utf8 = Utf8::Unknown;
  auto text = read_all(file, std::move(buffer), format == Format::Toml ? &utf8 : nullptr);
  if (!text) return std::unexpected(Error::context(context, Error::of(text.error())));
  if (format == Format::Json) return std::move(*text);
  if (utf8 == Utf8::Unknown) utf8 = is_valid_utf8(*text) ? Utf8::Valid : Utf8::Invalid;
  if (utf8 == Utf8::Invalid) return std::unexpected(Error::context(context, Error::of(InvalidUtf8{})));
  return std::move(*text);
}

// The document of a layer, which must be an object.
std::expected<Value, Error> top_level_object(Value doc, std::string_view label) {
  if (!doc.is_object()) {
    return std::unexpected(Error(std::string(label) + ": expected an object at the top level, found " +
                                 kind_name(doc)));
  }
  return doc;
}

}  // namespace

std::expected<Source, Error> read_source(const std::string& argument, std::optional<Format> override_format,
                                         std::string buffer) {
  if (argument == "-") {
    if (!override_format) return std::unexpected(Error::of(LoadError{LoadError::Code::StdinNeedsFormat, {}}));
    platform::File in = platform::File::standard_input();
    auto text = read_text(in, "reading stdin", *override_format, std::move(buffer));
    if (!text) return std::unexpected(std::move(text.error()));
    return Source{"<stdin>", *override_format, std::move(*text), "reading stdin"};
  }

  if (auto status = platform::path_status(argument); status && status->kind == platform::PathStatus::Kind::Directory) {
    return std::unexpected(Error::of(LoadError{LoadError::Code::Directory, argument}));
  }
  std::optional<Format> format = override_format;
  if (!format) {
    format = infer_format(argument);
    if (!format) return std::unexpected(Error::of(LoadError{LoadError::Code::UnknownExtension, argument}));
  }

  std::string label = lossy_utf8(argument);
  std::string context = "reading `" + label + "`";
  auto file = platform::File::open(argument);
  if (!file) return std::unexpected(Error::context(context, Error::of(file.error())));
  auto text = read_text(*file, context, *format, std::move(buffer));
  if (!text) return std::unexpected(std::move(text.error()));
  return Source{std::move(label), *format, std::move(*text), std::move(context)};
}

std::expected<Value, Error> parse_source(const Source& source, KeySpots* spots) {
  const std::string& label = source.label;
  if (source.format == Format::Toml) {
    auto parsed = read_toml(source.text, spots);
    if (!parsed) {
      return std::unexpected(Error::context(label + ": invalid TOML", Error::of(parsed.error())));
    }
    return top_level_object(std::move(*parsed), label);
  }
  // The text was not checked for UTF-8 as it was read: a read that succeeds
  // tells whether it is; after a fault, the check decides which error is
  // reported, as a text that is not UTF-8 is refused before it is parsed.
  bool utf8 = false;
  auto parsed = read_json_unchecked(source.text, utf8);
  if (parsed ? !utf8 : !is_valid_utf8(source.text)) {
    return std::unexpected(Error::context(source.context, Error::of(InvalidUtf8{})));
  }
  if (!parsed) return std::unexpected(Error::context(label + ": invalid JSON", Error::of(parsed.error())));
  auto doc = top_level_object(std::move(*parsed), label);
  if (doc && spots != nullptr) *spots = json_key_spots(source.text, *doc);
  return doc;
}

std::expected<std::vector<Layer>, Error> load_layers(const std::vector<std::string>& files,
                                                     std::optional<Format> override_format,
                                                     std::string* text_buffer) {
  std::vector<Layer> layers;
  layers.reserve(files.size());
  std::string buffer;
  if (text_buffer != nullptr) buffer = std::move(*text_buffer);
  for (const std::string& file : files) {
    auto source = read_source(file, override_format, std::move(buffer));
    if (!source) return std::unexpected(std::move(source.error()));
    auto doc = parse_source(*source);
    if (!doc) return std::unexpected(std::move(doc.error()));
    layers.push_back(Layer{std::move(*doc), source->format, source->text.size()});
    if (text_buffer != nullptr) buffer = std::move(source->text);
  }
  if (text_buffer != nullptr) *text_buffer = std::move(buffer);
  return layers;
}

std::expected<Layer, Error> load_layer(const std::string& file, std::optional<Format> override_format,
                                       KeySpots* spots) {
  auto source = read_source(file, override_format);
  if (!source) return std::unexpected(std::move(source.error()));
  auto doc = parse_source(*source, spots);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Layer{std::move(*doc), source->format, source->text.size()};
}

}  // namespace velm
