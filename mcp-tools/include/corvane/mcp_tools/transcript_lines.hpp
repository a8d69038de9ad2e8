// What the runtime adapters share in reading a runtime's transcript, a JSON
// Lines file that the runtime appends to: the cursor of a page (the byte
// offset it reads back from) and a line read as JSON. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/json/document.hpp"
#include "corvane/protocol/time.hpp"

namespace corvane::mcp_tools::transcript_lines {

// The offset a cursor names: decimal digits, one leading "+" allowed, at most
// 2^64 - 1. Any other text names none.
std::optional<std::uint64_t> cursor_offset(std::string_view cursor);

// One line read as JSON into `doc`; bytes that are not UTF-8 are replaced
// first (into `repaired`, which must outlive the node). None when the line is
// not JSON.
std::optional<json::Node> parsed_line(std::string_view bytes, json::Document& doc, std::string& repaired);

// The member `key` of an object node when it is a string.
std::optional<std::string_view> string_member(json::Node object, std::string_view key);

// A line's "timestamp" member, when it is a string that is not empty.
std::optional<protocol::Timestamp> stamp_of(json::Node line);

}  // namespace corvane::mcp_tools::transcript_lines
