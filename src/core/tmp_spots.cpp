/*
 * Offers read_toml with a KeySpots pointer, which it ignores, reading through the one-argument
 * form.
 */
#include "core/tmp_spots.hpp"
namespace velm {
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots*) { return read_toml(text); }
}
