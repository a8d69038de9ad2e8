// Reading members of tavix's answers, which may hold anything. Internal to
// the bridge.
#pragma once

#include <string>
#include <string_view>

#include "corvane/json/value.hpp"

namespace corvane::bridge_tavix {

// The text under `key` when `object` is an object holding a text there.
inline const std::string* text_member(const json::Value* object, std::string_view key) {
  const auto* member = object != nullptr ? object->find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace corvane::bridge_tavix
