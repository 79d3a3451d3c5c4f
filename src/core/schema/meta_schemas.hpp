// The drafts' own meta-schemas, built into velm, so that schemas naming them need no network.
#pragma once

#include <span>
#include <string_view>

namespace velm::schema {

// The JSON texts, each declaring its URI in `$id`.
std::span<const std::string_view> meta_schema_texts() noexcept;

}  // namespace velm::schema
