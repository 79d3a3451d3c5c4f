// URI references as schemas use them: resolution against a base, fragments, and file paths as URIs.
#pragma once

#include <string>
#include <string_view>

namespace velm::schema {

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
// A base without a scheme is taken as a path.
std::string resolve_uri(std::string_view base, std::string_view ref);
// The URI without its fragment, and the fragment (without `#`).
std::string_view uri_without_fragment(std::string_view uri) noexcept;
std::string_view uri_fragment(std::string_view uri) noexcept;
bool uri_has_fragment(std::string_view uri) noexcept;
// Percent-escapes decoded; a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);
// `file://` URIs of local paths, and back.
std::string file_uri(std::string_view path);
bool is_file_uri(std::string_view uri) noexcept;
std::string file_path_of(std::string_view uri);
// `path` made absolute against the working directory, with forward slashes.
std::string absolute_path(const std::string& path);

}  // namespace velm::schema
