// The fake far host (fake_far_host.py) on loopback, for the tests of the
// move-project client and of the hub's moves: one child process that reports
// each request it was sent as one line.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../../process/tests/child_process.hpp"
#include "corvane/json/json.hpp"

namespace corvane::host::move_project::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake far host saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::optional<std::string> expect;
  std::optional<std::string> body;
  std::string sha256;
};

}  // namespace corvane::host::move_project::testing

template <>
struct corvane::json::Record<corvane::host::move_project::testing::Seen> {
  using T = corvane::host::move_project::testing::Seen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto members = Table{
      required("method", &T::method),     required("path", &T::path),
      nullable("authorization", &T::authorization), nullable("content_type", &T::content_type),
      nullable("expect", &T::expect),     nullable("body", &T::body),
      required("sha256", &T::sha256),
  };
};

namespace corvane::host::move_project::testing {

// The fake far host (fake_far_host.py) on loopback, started once for the
// suite; it reports each request it was sent as one line.
class FakeFarHost {
 public:
  explicit FakeFarHost(const fs::path& pages) {
    process_ = std::make_unique<process::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (fs::current_path() / "fake_far_host.py").string(), pages.string()});
    if (!process_->ok()) return;
    if (auto line = process_->read_line(30s); line && line->starts_with("port ")) port_ = line->substr(5);
  }
  bool ok() const { return !port_.empty(); }
  std::string base(std::string_view mode) const { return "http://127.0.0.1:" + port_ + "/" + std::string(mode); }

  // The next request the far host saw; none when it reports none in time.
  std::optional<Seen> next(std::chrono::milliseconds limit = 10s) {
    auto line = process_->read_line(limit);
    if (!line) return std::nullopt;
    auto seen = json::from_text<Seen>(*line);
    if (!seen) return std::nullopt;
    return *seen;
  }

 private:
  std::unique_ptr<process::testing::ChildProcess> process_;
  std::string port_;
};

}  // namespace corvane::host::move_project::testing
