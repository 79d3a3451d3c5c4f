/*
 * Declares a read_toml overload that also takes a KeySpots pointer.
 */
#pragma once
#include <expected>
#include "core/key_spots.hpp"
#include "core/toml.hpp"
namespace velm {
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots* spots);
}
