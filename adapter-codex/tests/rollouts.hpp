// Test and benchmark helpers: a scratch directory that goes when the test
// ends, and the lines of Codex rollout files, each ending in a newline.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../../mcp-tools/tests/support.hpp"
#include "corvane/json/json.hpp"

namespace corvane::adapter_codex::rollouts {

namespace fs = std::filesystem;

using mcp_tools::testing::Scratch;

// Sets CODEX_HOME (or, with nullptr, unsets it) for the test's life and
// restores it.
class CodexHomeVariable {
 public:
  explicit CodexHomeVariable(const char* value) {
    if (const char* old = std::getenv("CODEX_HOME")) old_ = old;
    set(value);
  }
  CodexHomeVariable(const CodexHomeVariable&) = delete;
  CodexHomeVariable& operator=(const CodexHomeVariable&) = delete;
  ~CodexHomeVariable() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* value) {
    if (value) {
      ::setenv("CODEX_HOME", value, 1);
    } else {
      ::unsetenv("CODEX_HOME");
    }
  }
  std::optional<std::string> old_;
};

// A file's bytes; "" when it cannot be read.
inline std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string line_of(json::Object object) { return json::write(json::Value(std::move(object))) + "\n"; }

inline json::Object stamped(std::string_view stamp, std::string_view type, json::Value payload) {
  json::Object line;
  if (!stamp.empty()) line.emplace("timestamp", std::string(stamp));
  line.emplace("type", std::string(type));
  line.emplace("payload", std::move(payload));
  return line;
}

inline json::Value message(std::string_view role, std::string_view kind, const std::vector<std::string>& texts) {
  json::Array parts;
  for (const std::string& text : texts) parts.push_back(json::Object{{"type", kind}, {"text", text}});
  return json::Object{{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

// A user message of input_text parts.
inline std::string user_parts(const std::vector<std::string>& texts, std::string_view stamp = "") {
  return line_of(stamped(stamp, "response_item", message("user", "input_text", texts)));
}
inline std::string user(const std::string& text, std::string_view stamp = "") { return user_parts({text}, stamp); }

// An assistant message of output_text parts.
inline std::string assistant_parts(const std::vector<std::string>& texts, std::string_view stamp = "") {
  return line_of(stamped(stamp, "response_item", message("assistant", "output_text", texts)));
}
inline std::string assistant(const std::string& text, std::string_view stamp = "") {
  return assistant_parts({text}, stamp);
}

inline std::string task_started(std::string_view stamp = "") {
  return line_of(stamped(stamp, "event_msg", json::Object{{"type", "task_started"}}));
}

inline std::string turn_context() { return line_of(json::Object{{"type", "turn_context"}}); }

// A tool's output of about `bytes` bytes, as Codex records it.
inline std::string tool_output(std::size_t bytes, std::string_view stamp = "") {
  return line_of(stamped(stamp, "response_item",
                         json::Object{{"type", "function_call_output"},
                                      {"call_id", "call_1"},
                                      {"output", std::string(bytes, 'o')}}));
}

inline std::string session_meta() {
  return line_of(stamped("2025-01-01T00:00:00.000Z", "session_meta",
                         json::Object{{"id", "0199a213-81c0-7800-8aa1-bbab2a035a53"}, {"cwd", "/work"}}));
}

}  // namespace corvane::adapter_codex::rollouts
