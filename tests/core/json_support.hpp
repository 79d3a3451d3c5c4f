// A JSON text read for a test, which fails the test when the text is refused.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace velm::testing {

inline Value parse(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : Value();
}

}  // namespace velm::testing
