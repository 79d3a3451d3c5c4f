#include "core/tmp_spots.hpp"
namespace velm {
KeySpots json_key_spots(std::string_view, const Value&) { return {}; }
std::expected<Value, TomlSyntaxError> read_toml(std::string_view text, KeySpots*) { return read_toml(text); }
}
