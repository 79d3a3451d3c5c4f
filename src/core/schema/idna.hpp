// Internationalised host names: Punycode and the rules a label of non-ASCII characters must follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::schema::idna {

// Punycode (the part of an A-label after "xn--"): the code points it encodes,
// or nothing when it is malformed.
std::optional<std::vector<std::uint32_t>> punycode_decode(std::string_view text);
// The Punycode form of `code_points` (lower case), or nothing on overflow.
std::optional<std::string> punycode_encode(const std::vector<std::uint32_t>& code_points);

// An ASCII label of the form "xn--..." whose Punycode decodes to a valid U-label
// that encodes back to the same text.
bool a_label_valid(std::string_view label);

// A host name whose labels are ASCII host name labels, A-labels or U-labels,
// separated by '.' or the three other full stops, at most 63 octets per label
// and 253 in all once written with A-labels.
bool idn_hostname(std::string_view text);

}  // namespace velm::schema::idna
