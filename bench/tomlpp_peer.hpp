// toml++ on the benchmark's TOML texts: the peer that velm's TOML reader and writer are timed against.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bench {

// A document parsed by toml++, kept opaque so that only one file includes its headers.
class TomlppDocument {
 public:
  // Parses `text`; on failure returns false and leaves the reason in `error`.
  bool parse(std::string_view text, std::string& error);
  // The document in toml++'s own TOML layout.
  std::string write() const;
  // Top-level key count, to check that the parse produced a document.
  std::size_t size() const;

  TomlppDocument();
  ~TomlppDocument();
  TomlppDocument(TomlppDocument&&) noexcept;
  TomlppDocument& operator=(TomlppDocument&&) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
