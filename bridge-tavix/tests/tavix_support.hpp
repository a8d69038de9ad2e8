// What the bridge's tests share: a short scratch directory for sockets, a
// variable set for one test, the events a watcher heard, and a pacer the test
// moves by hand.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "corvane/bridge_tavix/watch.hpp"
#include "corvane/protocol/bridge.hpp"

namespace corvane::bridge_tavix {

// Readable failures: the debug form of a call's failure, the sentence of a
// refusal, the JSON form of an event.
inline void PrintTo(const CallError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace corvane::bridge_tavix

namespace corvane::protocol {

inline void PrintTo(const BridgeError& error, std::ostream* out) { *out << error.message(); }
inline void PrintTo(const BridgeEvent& event, std::ostream* out) { *out << json::to_text(event); }

}  // namespace corvane::protocol

namespace corvane::bridge_tavix::testing {

constexpr std::chrono::seconds patience{10};

// A directory under /tmp (socket paths must stay short), removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/tavix-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) an environment variable until the end of the
// scope, then puts back what was there.
class Variable {
 public:
  Variable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) before_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Variable() {
    if (before_) {
      ::setenv(name_, before_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> before_;
};

// The events a watcher was given, in order.
class Heard {
 public:
  protocol::Bridge::Watcher watcher() {
    return [this](protocol::BridgeEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    };
  }
  // The next event, waiting at most `within`.
  std::optional<protocol::BridgeEvent> next(std::chrono::milliseconds within = patience) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, within, [this] { return !events_.empty(); })) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<protocol::BridgeEvent> events_;  // guarded by mutex_
};

// A pacer whose pauses last until the test releases them.
class DrivenPacer final : public Pacer {
 public:
  void pause(std::chrono::milliseconds length) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(length);
    moved_.notify_all();
    moved_.wait(lock, [this] { return woken_ || released_ >= asked_.size(); });
  }
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    moved_.notify_all();
  }

  // Waits until the watch has asked for its `count`-th pause; its length.
  std::optional<std::chrono::milliseconds> pause_number(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (!moved_.wait_for(lock, patience, [&] { return asked_.size() >= count; })) return std::nullopt;
    return asked_[count - 1];
  }
  // Ends the pause in progress (the next one lasts until released again).
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    moved_.notify_all();
  }
  std::size_t pauses() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<std::chrono::milliseconds> asked_;  // guarded by mutex_
  std::size_t released_ = 0;                      // guarded by mutex_
  bool woken_ = false;                            // guarded by mutex_
};

}  // namespace corvane::bridge_tavix::testing
