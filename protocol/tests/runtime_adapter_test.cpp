/*
 * Pins the wording of adapter errors and the answers an adapter inherits when it does not override
 * them. The error tests build one AdapterError per kind of failure and compare its message and
 * cause with fixed texts. The adapter test calls a minimal subclass through its base class, so
 * what comes back for the methods it leaves alone is the inherited behaviour. The tests share no
 * state and can run in any order.
 */
#include "corvane/protocol/runtime_adapter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace {

TEST(AdapterError, Texts) {
  struct Case {
    std::string name;
    AdapterError error;
    std::string text;
  };
  // The system wording is taken from the same std::error_code at run time, because it differs
  // between platforms. An Io error without a path gives that wording alone; one with a path puts
  // "path: " before it.
  for (const Case& c : std::vector<Case>{
           {"other", AdapterError::Other{"hooks.json holds no object"}, "hooks.json holds no object"},
           {"io", AdapterError::Io{std::make_error_code(std::errc::permission_denied)},
            std::make_error_code(std::errc::permission_denied).message()},
           {"io on a file", AdapterError::Io{std::make_error_code(std::errc::is_a_directory), "/h/.claude/settings.json"},
            "/h/.claude/settings.json: " + std::make_error_code(std::errc::is_a_directory).message()},
           {"parse",
            AdapterError::Parse{"/h/.claude/settings.json", json::Error{"missing field `hooks`"}},
            "could not parse /h/.claude/settings.json: missing field `hooks`"},
           {"not there", AdapterError::NotThere{"/h/t.jsonl"}, "/h/t.jsonl is not there"},
           {"unreadable", AdapterError::Unreadable{"/h/t.jsonl"}, "/h/t.jsonl could not be read"},
           {"not provided", AdapterError::NotProvided{RuntimeId("mcp"), "runtime callbacks"},
            "mcp does not provide runtime callbacks"},
       }) {
    EXPECT_EQ(c.error.message(), c.text) << c.name;
  }
}

// The cause is the JSON error's own message, without the "could not parse" prefix and path that
// message() adds.
TEST(AdapterError, OnlyParseHasACause) {
  const AdapterError parse = AdapterError::Parse{"/c.json", json::Error{"expected value"}};
  EXPECT_EQ(parse.cause(), "expected value");
  EXPECT_FALSE(AdapterError(AdapterError::NotThere{"/c.json"}).cause().has_value());
}

// An adapter that keeps every default, as the "mcp" adapter does.
class Bare final : public RuntimeAdapter {
 public:
  RuntimeId id() const override { return RuntimeId("mcp"); }
  std::string label() const override { return "MCP client"; }
  std::string_view description() const override { return "serves the workspace tools"; }
  // Connecting and disconnecting both just report status(), which ignores the context, so all
  // three give the same result.
  std::expected<ConnectionStatus, AdapterError> connect(const AdapterContext& c) const override {
    return status(c);
  }
  std::expected<ConnectionStatus, AdapterError> disconnect(
      const AdapterContext& c) const override {
    return status(c);
  }
  std::expected<ConnectionStatus, AdapterError> status(const AdapterContext&) const override {
    return ConnectionStatus{id(), {"nothing to register"}, false};
  }
  std::expected<void, AdapterError> serve_tools(const AdapterContext&) const override {
    return {};
  }
};

TEST(RuntimeAdapter, Defaults) {
  const Bare bare;
  const RuntimeAdapter& adapter = bare;
  const AdapterContext context{"/usr/bin/corvane", "/h/.corvane", "http://127.0.0.1:4517", "/h",
                               "/h/spawn", std::nullopt, std::nullopt};
  // The default label is the id's text, "mcp", and not label(), which is "MCP client".
  EXPECT_EQ(adapter.runtime_label(), "mcp");
  EXPECT_FALSE(adapter.serves_unnamed());
  EXPECT_FALSE(adapter.has_home(context));
  EXPECT_FALSE(adapter.transcript_of(context, SessionId("s")).has_value());

  const TranscriptLink link{SessionId("s"), RuntimeId("mcp"), "/t.jsonl", "00"};
  auto page = adapter.transcript(context, link, std::nullopt, 40);
  // Must stop the test here, since calling error() on an expected that holds a value is undefined.
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error(), AdapterError(AdapterError::NotProvided{RuntimeId("mcp"), "a transcript on disk"}));
  EXPECT_EQ(page.error().message(), "mcp does not provide a transcript on disk");

  auto callback = adapter.handle_callback("Stop", context);
  ASSERT_FALSE(callback.has_value());
  // Neither the event name nor the context contains "mcp", so the message gets it from the adapter
  // itself.
  EXPECT_EQ(callback.error().message(), "mcp does not provide runtime callbacks");
}

}  // namespace
}  // namespace corvane::protocol
