// Test and benchmark helpers: the lines of Claude Code transcripts, each
// ending in a line feed, as Claude Code writes them.
#pragma once

#include <string>
#include <string_view>

#include "corvane/json/json.hpp"

namespace corvane::adapter_claude::transcripts {

// JSON escapes a line feed inside a string, so the one appended here is what ends the entry.
inline std::string line(json::Object object) { return json::write(json::Value(std::move(object))) + "\n"; }

// The content is a plain string, not an array of blocks. The default times of the helpers rise by
// one second from here to tool_result, so a plain sequence stays in order.
inline std::string prompt(std::string_view text, std::string_view at = "2026-01-01T10:00:00.000Z") {
  return line({{"type", "user"},
               {"message", json::Object{{"role", "user"}, {"content", text}}},
               {"timestamp", at},
               {"sessionId", "s"}});
}

// The text sits in a block of an array, the same shape that tool_use fills with a call instead.
inline std::string said(std::string_view text, std::string_view at = "2026-01-01T10:00:01.000Z") {
  return line({{"type", "assistant"},
               {"message", json::Object{{"role", "assistant"},
                                        {"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}}},
               {"timestamp", at}});
}

// Holds no text block, so it adds nothing to a turn's prose. Its id "t1" is the one tool_result
// refers to.
inline std::string tool_use(std::string_view at = "2026-01-01T10:00:02.000Z") {
  return line({{"type", "assistant"},
               {"message", json::Object{{"role", "assistant"},
                                        {"content", json::Array{json::Object{{"type", "tool_use"}, {"id", "t1"},
                                                                             {"name", "Bash"},
                                                                             {"input", json::Object{{"command", "ls"}}}}}}}},
               {"timestamp", at}});
}

// Has the type "user" like a prompt; only the tool_result block tells them apart, so a reader
// going by the type alone would split a turn here.
inline std::string tool_result(std::string_view output) {
  return line({{"type", "user"},
               {"message", json::Object{{"role", "user"},
                                        {"content", json::Array{json::Object{{"type", "tool_result"},
                                                                             {"tool_use_id", "t1"},
                                                                             {"content", output}}}}}},
               {"timestamp", "2026-01-01T10:00:03.000Z"}});
}

}  // namespace corvane::adapter_claude::transcripts
