// Where the external conformance suites are, and reading their files, for the tests that run them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace velm::test {

// The folder the environment variable `variable` names, with a slash at the
// end, or an empty text when it is not set.
inline std::string suite_dir_from(const char* variable) {
  const char* env = std::getenv(variable);
  std::string dir = env != nullptr ? env : "";
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return dir;
}

// A file's bytes, or an empty text when it cannot be read.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velm::test
