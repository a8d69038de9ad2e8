// The stub host (stub_host.py beside this file) for C++ tests: started on
// two loopback ports, scripted and read through its control port. Any
// component's tests may include it; they find the script through
// CORVANE_SOURCE_DIR, which ctest sets for every test program. The stub's
// own documentation (at the top of stub_host.py) lists its routes, rules and
// controls.
//
// One `StubHost` owns one stub process and ends it when destroyed. Not
// copyable; use it from one thread (the stub itself serves any number of
// clients at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../../process/tests/child_process.hpp"
#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/client.hpp"

namespace corvane::mcp_tools::testing {

// One request the stub's API port took.
struct Seen {
  std::string method;
  std::string path;                           // without the query
  std::map<std::string, std::string> query;   // decoded
  std::string raw_query;                      // as sent
  std::map<std::string, std::optional<std::string>> headers;  // content-type, authorization, expect
  std::string text;                           // the body as sent
  json::Value body;                           // the body parsed, null when it is not JSON
  std::int64_t peer = 0;                      // the client's port: one per connection
  std::optional<std::string> sni;             // the server name a TLS client sent
  std::string outcome;                        // "answered", "dropped" or "pending"
  std::optional<std::int64_t> status;
  bool applied = false;
};

// One request the stub applied, in order.
struct Applied {
  std::string route;
  std::optional<std::string> batch;
  std::optional<std::string> session;
  std::optional<std::string> runtime;
  std::optional<std::string> project;
  std::optional<std::string> token;
  json::Value body;
};

}  // namespace corvane::mcp_tools::testing

template <>
struct corvane::json::Record<corvane::mcp_tools::testing::Seen> {
  using T = corvane::mcp_tools::testing::Seen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto members = Table{
      required("method", &T::method),   required("path", &T::path),       required("query", &T::query),
      required("raw_query", &T::raw_query), required("headers", &T::headers), required("text", &T::text),
      required("body", &T::body),       required("peer", &T::peer),       nullable("sni", &T::sni),
      required("outcome", &T::outcome), nullable("status", &T::status), required("applied", &T::applied),
  };
};

template <>
struct corvane::json::Record<corvane::mcp_tools::testing::Applied> {
  using T = corvane::mcp_tools::testing::Applied;
  static constexpr std::string_view name = "Applied";
  static constexpr auto members = Table{
      required("route", &T::route),     nullable("batch", &T::batch),     nullable("session", &T::session),
      nullable("runtime", &T::runtime), nullable("project", &T::project), nullable("token", &T::token),
      required("body", &T::body),
  };
};

namespace corvane::mcp_tools::testing {

class StubHost {
 public:
  // Starts the stub with its command-line options ("--token", "t" ...).
  explicit StubHost(std::vector<std::string> options = {}) : control_agent_(std::chrono::seconds(10), std::nullopt) {
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    const std::filesystem::path script =
        source != nullptr ? std::filesystem::path(source) / "mcp-tools/tests/stub_host/stub_host.py"
                          : std::filesystem::path("stub_host/stub_host.py");
    std::vector<std::string> argv{"/usr/bin/python3", script.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<process::testing::ChildProcess>(argv);
    if (!process_->ok()) return;
    auto line = process_->read_line(std::chrono::seconds(30));
    if (!line || !line->starts_with("ports ")) return;
    const auto blank = line->find(' ', 6);
    api_ = line->substr(6, blank - 6);
    control_ = line->substr(blank + 1);
  }
  StubHost(const StubHost&) = delete;
  StubHost& operator=(const StubHost&) = delete;

  bool ok() const { return !api_.empty() && !control_.empty(); }
  // The address a client is given.
  std::string base() const { return "http://127.0.0.1:" + api_; }
  // The same over https, for a stub started with "--tls".
  std::string https_base() const { return "https://localhost:" + api_; }
  std::string api_port() const { return api_; }

  std::vector<Seen> seen() const { return read<std::vector<Seen>>("/seen"); }
  std::vector<Applied> applied() const { return read<std::vector<Applied>>("/applied"); }
  // What was applied on one route, in order.
  std::vector<Applied> applied(std::string_view route) const {
    std::vector<Applied> found;
    for (auto& one : applied()) {
      if (one.route == route) found.push_back(std::move(one));
    }
    return found;
  }

  // Appends rules, a JSON list (see stub_host.py).
  bool rules(std::string_view list) const { return post("/rules", list); }
  bool config(std::string_view object) const { return post("/config", object); }
  bool answer(std::string_view object) const { return post("/answers", object); }
  bool intents(std::string_view batch) const { return post("/intents", batch); }
  bool read_view(std::string_view view) const { return post("/read", view); }
  bool down() const { return post("/down", "{}"); }
  bool up() const { return post("/up", "{}"); }
  // Back to a fresh stub: no rules, nothing seen, the default configuration,
  // listening.
  bool reset() const {
    return post("/reset", "{}") && post("/config", R"({"token":null,"duplicates":"accept","answer_asks":null})") && up();
  }

 private:
  bool post(std::string_view path, std::string_view body) const {
    const std::string text(body);
    auto answer = control_agent_.send("http://127.0.0.1:" + control_ + std::string(path), &text);
    return answer && answer->status == 200;
  }
  template <class T>
  T read(std::string_view path) const {
    auto answer = control_agent_.send("http://127.0.0.1:" + control_ + std::string(path), nullptr);
    if (!answer || answer->status != 200) return T{};
    return json::from_text<T>(answer->body).value_or(T{});
  }

  std::unique_ptr<process::testing::ChildProcess> process_;
  std::string api_;
  std::string control_;
  HttpAgent control_agent_;
};

// A fixture whose suite shares one stub host, reset before every test.
// `Suite` is the fixture deriving from it, so that each suite has a stub of
// its own.
template <class Suite>
class StubHostSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new StubHost(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(stub_->ok()) << "the stub host did not start";
    ASSERT_TRUE(stub_->reset());
  }

  inline static StubHost* stub_ = nullptr;
};

}  // namespace corvane::mcp_tools::testing
