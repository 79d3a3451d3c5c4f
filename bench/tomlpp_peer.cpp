/*
 * Wraps a toml++ table behind TomlppDocument's Impl pointer: parse fills the table, turning a
 * thrown parse error into text, write prints it with toml++'s formatter, and size counts its
 * top-level keys.
 */
#include "tomlpp_peer.hpp"

#include <sstream>
#include <toml++/toml.h>

namespace bench {

struct TomlppDocument::Impl {
  toml::table table;
};

// Each constructed document owns an Impl, so parse, write and size can dereference impl_.
TomlppDocument::TomlppDocument() : impl_(std::make_unique<Impl>()) {}
TomlppDocument::~TomlppDocument() = default;
TomlppDocument::TomlppDocument(TomlppDocument&&) noexcept = default;
TomlppDocument& TomlppDocument::operator=(TomlppDocument&&) noexcept = default;

bool TomlppDocument::parse(std::string_view text, std::string& error) {
  try {
    impl_->table = toml::parse(text);
    return true;
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e;
    error = out.str();
    return false;
  }
}

std::string TomlppDocument::write() const {
  std::ostringstream out;
  out << toml::toml_formatter(impl_->table);
  return std::move(out).str();
}

std::size_t TomlppDocument::size() const { return impl_->table.size(); }

}  // namespace bench
