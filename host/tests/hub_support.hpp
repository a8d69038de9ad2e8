// What the hub's tests share: a hub over scratch projects, a single-threaded
// runtime that runs a task to its end (bounded in real time), and the messages
// a subscriber has received, one line each.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "../../async/tests/support.hpp"
#include "../../host-core/tests/host_fixture.hpp"
#include "../../host-core/tests/host_support.hpp"
#include "corvane/host/hub.hpp"

namespace corvane::host::testing {

namespace asio = boost::asio;
using namespace protocol;
using host_core::testing::canvas;
using host_core::testing::card;
using host_core::testing::CapturedLog;
using host_core::testing::open_store;
using host_core::testing::ScratchDir;

inline HostConfig config_in(const std::filesystem::path& dir, std::string host_url = "http://127.0.0.1:4517") {
  HostConfig config;
  config.host_url = std::move(host_url);
  config.data_dir = dir / "data";
  config.home = dir / "home";
  config.spawn_root = dir / "canvases";
  config.module_registry = "https://modules.invalid";
  return config;
}

// Runs `task` on `io` until it ends, rethrowing what it threw.
inline void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  EXPECT_TRUE(async::testing::run_until(io, [&] { return done; })) << "the task did not end";
  if (failure) std::rethrow_exception(failure);
}

template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>& answer) {
  answer.emplace(co_await std::move(task));
}

// The same, answering what the task answered.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> answer;
  run(io, keep(std::move(task), answer));
  return std::move(*answer);
}

// A message as one short line: its type and what tells it apart.
inline std::string line_of(const ServerMessage& message) {
  std::ostringstream out;
  std::visit(
      [&]<class M>(const M& m) {
        if constexpr (std::is_same_v<M, server::Applied>) {
          out << "applied " << m.project.text();
          if (m.batch) out << " " << m.batch->text();
        } else if constexpr (std::is_same_v<M, server::LiveModeChanged>) {
          out << "live_mode_changed " << (m.enabled ? "on" : "off");
        } else if constexpr (std::is_same_v<M, server::SessionUpdated>) {
          out << "session_updated " << m.session.id.text();
          if (m.session.state) {
            const auto state = json::to_text(*m.session.state);
            out << ' ' << state.substr(1, state.size() - 2);
          }
        } else if constexpr (std::is_same_v<M, server::IntentUpdated>) {
          out << "intent_updated " << m.project.text();
        } else if constexpr (std::is_same_v<M, server::Error>) {
          out << "error " << m.message;
        } else if constexpr (std::is_same_v<M, server::TranscriptChanged>) {
          out << "transcript_changed " << m.session.text();
        } else if constexpr (std::is_same_v<M, server::HistoryState>) {
          out << "history_state " << m.project.text();
        } else {
          out << json::to_text(message).substr(0, 40);
        }
      },
      static_cast<const ServerMessage::variant&>(message));
  return out.str();
}

// Every message waiting for the subscriber, one line each; a lag is a line too.
inline std::vector<std::string> drain(async::Subscription<Published>& subscription) {
  std::vector<std::string> lines;
  while (auto received = subscription.try_receive()) {
    if (!*received) {
      lines.push_back("lagged " + std::to_string(received->error().missed));
    } else {
      lines.push_back(line_of((**received)->message()));
    }
  }
  return lines;
}

// The session ledger's file once the hub's writer has written what it was
// given: whether it is there, what it holds, and its removal (after which
// only a later change writes it again).
inline bool ledger_file_exists(Hub& hub) {
  hub.ledger_writer.flush();
  return std::filesystem::exists(hub.config.data_dir / host_core::kSessionsFile);
}
inline host_core::SessionLedger written_ledger(Hub& hub) {
  hub.ledger_writer.flush();
  return host_core::SessionLedger::load(hub.config.data_dir);
}
inline void remove_ledger_file(Hub& hub) {
  hub.ledger_writer.flush();
  std::filesystem::remove(hub.config.data_dir / host_core::kSessionsFile);
}

// A hub over projects with one canvas each ("obj_canvas_<letter>" in
// "prj_<letter>"), all in one data directory.
class HubOver {
 public:
  // Defined in hub_support.cpp, which holds what reaches into the services.
  explicit HubOver(std::vector<std::string> letters = {"a"}, HubParts parts = {},
                   std::vector<std::shared_ptr<Bridge>> bridges = {});

  // Whether the file watch's wake-up was pending; takes it.
  bool file_watch_woken();

  Hub& hub() { return *hub_; }
  const std::shared_ptr<Hub>& shared() { return hub_; }
  asio::io_context& io() { return io_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return hub_->config.data_dir; }

 private:
  ScratchDir dir_;
  asio::io_context io_;
  std::shared_ptr<Hub> hub_;
};

}  // namespace corvane::host::testing
