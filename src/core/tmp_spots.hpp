#pragma once
#include <expected>
#include "core/key_spots.hpp"
#include "core/toml.hpp"
namespace velm {
KeySpots json_key_spots(std::string_view text, const Value& doc);
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots* spots);
}
