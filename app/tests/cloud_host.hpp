// A cloud host of the tests' own, for the lending and the setup's workspace:
// a WebSocket peer on loopback that greets canvas clients, answers what they
// say as scripted, and takes the plugs of lent folders.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_world.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::app::testing {

// A cloud of the test's own: it greets on /ws with `projects` and, when the
// client says something after the hello, keeps it and answers with the next
// of its answers; it takes each plug on /v0/machines/plug with `plugged`
// ("mch_lent" in "prj_team"), or turns it away with `refused`.
class Cloud {
 public:
  explicit Cloud(std::vector<protocol::WorkspaceSnapshot> projects = {})
      : peer_([this, projects = std::move(projects)](Peer& side) { converse(side, projects); }) {}

  std::string address() const { return "http://" + peer_.authority(); }
  int plugs() const { return plugs_; }
  // How many plugs' connections have ended.
  int unplugged() const { return unplugged_; }
  // How many canvas clients it greeted.
  int greetings() const { return greetings_; }
  std::optional<plug::FromMachine::Hello> hello() const {
    std::lock_guard lock(mutex_);
    return hello_;
  }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }
  // What the clients said after their hello, in order.
  std::vector<std::string> said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  // The answers to what the next clients say, one each.
  void answer_with(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  // What the next plugs are told: refused with this, or plugged when none.
  void refuse_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }

 private:
  void converse(Peer& side, const std::vector<protocol::WorkspaceSnapshot>& projects) {
    if (side.target() == "/ws") {
      ++greetings_;
      (void)side.listen();
      side.say(welcome(projects));
      auto message = side.listen();
      if (!message) return;
      std::optional<std::string> answer;
      {
        std::lock_guard lock(mutex_);
        said_.push_back(*message);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      if (answer) side.say(*answer);
      while (side.listen()) {
      }
      return;
    }
    ++plugs_;
    // Counted once the connection is over, however it ends.
    struct Ended {
      std::atomic<int>& count;
      ~Ended() { ++count; }
    } ended{unplugged_};
    auto said = side.listen();
    std::optional<std::string> refusal;
    {
      std::lock_guard lock(mutex_);
      authorization_ = side.header("authorization");
      if (said) {
        if (auto read = plug::read_from_machine(*said)) {
          if (auto* hello = std::get_if<plug::FromMachine::Hello>(&*read)) hello_ = *hello;
        }
      }
      refusal = refusal_;
    }
    if (refusal) {
      side.say(plug::write_frame(plug::ToMachine{plug::to_machine::Refused{*refusal, {}}}));
    } else {
      side.say(plug::write_frame(plug::ToMachine{
          plug::to_machine::Plugged{protocol::MachineId("mch_lent"), protocol::ProjectId("prj_team")}}));
    }
    while (side.listen()) {
    }
  }

  mutable std::mutex mutex_;
  std::optional<plug::FromMachine::Hello> hello_;  // guarded by mutex_
  std::string authorization_;                       // guarded by mutex_
  std::optional<std::string> refusal_;              // guarded by mutex_
  std::vector<std::string> said_;                   // guarded by mutex_
  std::deque<std::string> answers_;                 // guarded by mutex_
  std::atomic<int> plugs_ = 0;
  std::atomic<int> greetings_ = 0;
  std::atomic<int> unplugged_ = 0;
  WebSocketPeer peer_;
};

}  // namespace corvane::app::testing
