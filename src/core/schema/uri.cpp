#include "core/schema/uri.hpp"

#include <cctype>
#include <filesystem>
#include <vector>

namespace velm::schema {
namespace {

// The has_ flags tell an empty component from an absent one, so join writes `a:?#` back with its
// empty query and fragment.
struct Parts {
  std::string_view scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

Parts split(std::string_view s) {
  Parts p;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    p.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    p.has_query = true;
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, + - . before the first colon, starting with a letter.
  std::size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  // The run must end at a colon and start with a letter. A leading digit, or a colon at the very
  // start as in `:x`, leaves the whole text as path.
  if (i > 0 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    p.scheme = s.substr(0, i);
    p.has_scheme = true;
    s = s.substr(i + 1);
  }
  // The authority runs to the next slash. Without one, all the rest is authority and the path is
  // empty.
  if (s.starts_with("//")) {
    s = s.substr(2);
    auto slash = s.find('/');
    p.authority = s.substr(0, slash);
    p.has_authority = true;
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  p.path = s;
  return p;
}

// Walks the segments between slashes: `.` is dropped, and `..` drops the last kept segment too
// (nothing at the root). For example, `/a/b/../c/./` keeps `a`, `c` and a final empty segment,
// giving `/a/c/`.
std::string remove_dot_segments(std::string_view in) {
  std::vector<std::string_view> out;
  bool absolute = in.starts_with('/');
  std::size_t pos = absolute ? 1 : 0;
  bool trailing = false;
  // `<=` lets the empty segment after a final slash be seen, so a trailing slash survives as that
  // empty segment.
  while (pos <= in.size()) {
    auto next = in.find('/', pos);
    std::string_view seg = in.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    bool last = next == std::string_view::npos;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string r = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  // A final `.` or `..` still names a directory: `/a/b/..` gives `/a/`.
  if (trailing && !r.ends_with('/')) r += '/';
  return r;
}

// The `path` argument takes the place of p.path, which join never reads.
std::string join(const Parts& p, const std::string& path) {
  std::string r;
  if (p.has_scheme) (r += p.scheme) += ':';
  if (p.has_authority) (r += "//") += p.authority;
  r += path;
  if (p.has_query) (r += '?') += p.query;
  if (p.has_fragment) (r += '#') += p.fragment;
  return r;
}

}  // namespace

std::string resolve_uri(std::string_view base_text, std::string_view ref_text) {
  Parts r = split(ref_text);
  // A reference with its own scheme stands alone, and only its path is normalised.
  if (r.has_scheme) return join(r, remove_dot_segments(r.path));
  Parts b = split(base_text);
  Parts t;
  t.scheme = b.scheme;
  t.has_scheme = b.has_scheme;
  t.fragment = r.fragment;
  t.has_fragment = r.has_fragment;
  std::string path;
  // A network-path reference (`//host/x`) keeps only the base's scheme.
  if (r.has_authority) {
    t.authority = r.authority;
    t.has_authority = true;
    path = remove_dot_segments(r.path);
    t.query = r.query;
    t.has_query = r.has_query;
  } else {
    t.authority = b.authority;
    t.has_authority = b.has_authority;
    // An empty reference path (`#f` or `?q`) keeps the base path as it is, not normalised. It also
    // keeps the base query, unless the reference brings its own.
    if (r.path.empty()) {
      path = std::string(b.path);
      t.query = r.has_query ? r.query : b.query;
      t.has_query = r.has_query || b.has_query;
    } else {
      if (r.path.starts_with('/')) {
        path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        // A base with an authority and an empty path merges as `/`. Otherwise the merge takes the
        // base path up to its last slash, and a base path without any slash contributes nothing.
        if (b.has_authority && b.path.empty()) {
          merged = "/";
        } else if (auto slash = b.path.rfind('/'); slash != std::string_view::npos) {
          merged = std::string(b.path.substr(0, slash + 1));
        }
        merged += r.path;
        // A URN or other path without slashes keeps what it has.
        path = merged.starts_with('/') || b.path.find('/') != std::string_view::npos ? remove_dot_segments(merged)
                                                                                       : merged;
      }
      t.query = r.query;
      t.has_query = r.has_query;
    }
  }
  return join(t, path);
}

// With no `#`, find gives npos and substr keeps the whole text.
std::string_view uri_without_fragment(std::string_view uri) noexcept { return uri.substr(0, uri.find('#')); }

std::string_view uri_fragment(std::string_view uri) noexcept {
  auto hash = uri.find('#');
  return hash == std::string_view::npos ? std::string_view{} : uri.substr(hash + 1);
}

bool uri_has_fragment(std::string_view uri) noexcept { return uri.find('#') != std::string_view::npos; }

// An escape needs two characters after the `%`, so a `%4` at the very end or `%zz` is copied
// through unchanged. Decoded bytes are not checked, so `%00` yields a NUL byte.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string file_uri(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string out = "file://";
  if (!p.starts_with('/')) out += '/';  // a drive letter
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : p) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c >= 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool is_file_uri(std::string_view uri) noexcept { return uri.starts_with("file:"); }

std::string file_path_of(std::string_view uri) {
  // Expects text starting with `file:`, as is_file_uri tests: those five characters are skipped.
  std::string_view rest = uri_without_fragment(uri).substr(5);
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    rest = rest.substr(rest.find('/') == std::string_view::npos ? rest.size() : rest.find('/'));
  }
  std::string path = percent_decode(rest);
  // `/C:/dir` on Windows is `C:/dir`.
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':') {
    path.erase(0, 1);
  }
  return path;
}

// The bytes are handed to std::filesystem as UTF-8 through u8string, whatever the narrow encoding.
// lexically_normal removes dot segments and the generic form uses forward slashes. When absolute()
// fails, the path comes back unchanged.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  std::u8string bytes(path.begin(), path.end());
  auto abs = std::filesystem::absolute(std::filesystem::path(bytes), ec);
  if (ec) return path;
  std::u8string out = abs.lexically_normal().generic_u8string();
  return std::string(out.begin(), out.end());
}

}  // namespace velm::schema
