// A stand-in for tavix on a Unix socket, for the bridge's tests and
// benchmarks: it reads one request line per connection and does what its
// script says with it (answer a line, close at once, write part of a line and
// close, or never answer). A subscription it answers with
// "subscription_started" stays open, and `publish` writes event lines to
// every open one. It can be stopped and started again on the same path, as
// a restarted tavix would be. Every wait is bounded. Safe from any thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/json/json.hpp"

namespace corvane::bridge_tavix::testing {

// What the fake does with one request.
struct Answer {
  enum class Way { reply, close, cut, hang, trickle };
  Way way = Way::reply;
  std::string bytes;  // reply, trickle: the line ("\n" added); cut: what is written before the close
  std::chrono::milliseconds gap{0};  // trickle: the pause before each byte

  static Answer reply(std::string line) { return {Way::reply, std::move(line)}; }
  static Answer close() { return {Way::close, {}}; }
  static Answer cut(std::string part) { return {Way::cut, std::move(part)}; }
  static Answer hang() { return {Way::hang, {}}; }
  static Answer trickle(std::string line, std::chrono::milliseconds gap) {
    return {Way::trickle, std::move(line), gap};
  }
};

// A reply line carrying `result`, and one carrying tavix's refusal.
inline std::string result_line(const json::Value& result) {
  return json::write(json::Value(json::Object{{"id", "corvane"}, {"result", result}}));
}
inline std::string error_line(std::string_view code, std::string_view message) {
  return json::write(json::Value(
      json::Object{{"id", "corvane"}, {"error", json::Object{{"code", code}, {"message", message}}}}));
}
inline Answer result(const json::Value& value) { return Answer::reply(result_line(value)); }
inline Answer refusal(std::string_view code, std::string_view message) {
  return Answer::reply(error_line(code, message));
}
// An event line as tavix writes it to subscribers.
inline std::string event_line(std::string_view event, json::Object data) {
  return json::write(json::Value(json::Object{{"event", event}, {"data", std::move(data)}}));
}

class FakeTavix {
 public:
  // Decides the answer to one request (its parsed line; null when it was not
  // JSON). Called on the connection's own thread.
  using Script = std::function<Answer(const json::Value& request)>;

  FakeTavix(std::filesystem::path socket, Script script) : socket_(std::move(socket)), script_(std::move(script)) {
    start();
  }
  ~FakeTavix() { stop(); }
  FakeTavix(const FakeTavix&) = delete;
  FakeTavix& operator=(const FakeTavix&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

  void start() {
    std::filesystem::remove(socket_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, socket_.c_str(), socket_.native().size());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("the fake tavix cannot listen at " + socket_.string());
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("the fake tavix has no pipe");
    accepting_ = std::thread([this] { accept_loop(); });
  }

  // Closes the socket and every connection, as an ending tavix does.
  void stop() {
    if (!accepting_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    accepting_.join();
    {
      std::unique_lock lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      changed_.wait(lock, [this] { return serving_ == 0; });
    }
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    std::filesystem::remove(socket_);
  }

  // Writes the line to every open subscription; how many it reached.
  std::size_t publish(const std::string& line) {
    std::lock_guard lock(mutex_);
    const std::string bytes = line + "\n";
    std::size_t reached = 0;
    for (const auto& [fd, place] : subscribers_) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) ++reached;
    }
    return reached;
  }

  // Every request line read, in order of arrival.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The request lines of one method, in order.
  std::vector<json::Value> requests_of(std::string_view method) const {
    std::vector<json::Value> found;
    for (const auto& line : requests()) {
      if (auto value = of_method(line, method)) found.push_back(std::move(*value));
    }
    return found;
  }
  // The places in `requests()` of the request lines of one method, in order.
  std::vector<std::size_t> places_of(std::string_view method) const {
    std::vector<std::size_t> places;
    const auto lines = requests();
    for (std::size_t place = 0; place < lines.size(); ++place) {
      if (of_method(lines[place], method)) places.push_back(place);
    }
    return places;
  }
  std::size_t subscribers() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
  }
  // The places in `requests()` of the requests whose subscriptions are open,
  // in order. A subscription the client has cut stays open here until its
  // connection's thread has seen the end.
  std::vector<std::size_t> open_subscriptions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> places;
    for (const auto& [fd, place] : subscribers_) places.push_back(place);
    std::sort(places.begin(), places.end());
    return places;
  }
  // Waits (at most `within`) until `ready` holds for this fake; whether it did.
  bool await(const std::function<bool(const FakeTavix&)>& ready,
             std::chrono::milliseconds within = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (ready(*this)) return true;
      std::unique_lock lock(mutex_);
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return ready(*this);
      }
    }
  }

 private:
  // The request line, read, if it asks for the method.
  static std::optional<json::Value> of_method(const std::string& line, std::string_view method) {
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    const auto* named = value->find("method");
    if (named == nullptr || !named->is_string() || named->as_string() != method) return std::nullopt;
    return std::move(*value);
  }

  void accept_loop() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) continue;
      if (watched[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      ++serving_;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  void serve(int fd) {
    // One request a connection: everything up to the first line feed.
    std::string line;
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      line.append(chunk, static_cast<std::size_t>(got));
      if (const auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        break;
      }
    }
    std::size_t place = 0;
    {
      std::lock_guard lock(mutex_);
      place = requests_.size();
      requests_.push_back(line);
    }
    changed_.notify_all();
    auto parsed = json::parse(line);
    const Answer answer = script_(parsed ? *parsed : json::Value());
    switch (answer.way) {
      case Answer::Way::reply: {
        const std::string bytes = answer.bytes + "\n";
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (answer.bytes.find("subscription_started") != std::string::npos) {
          hold_open(fd, place);
          return;
        }
        break;
      }
      case Answer::Way::trickle:
        for (const char byte : answer.bytes + "\n") {
          std::this_thread::sleep_for(answer.gap);
          if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
        }
        break;
      case Answer::Way::cut:
        (void)!::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
        break;
      case Answer::Way::hang:
        hold_open(fd, std::nullopt);
        return;
      case Answer::Way::close:
        break;
    }
    forget(fd);
  }

  // Keeps the connection until the peer closes it or the fake stops; a
  // subscription is known by the place of its request.
  void hold_open(int fd, std::optional<std::size_t> subscription) {
    if (subscription) {
      std::lock_guard lock(mutex_);
      subscribers_.emplace(fd, *subscription);
    }
    changed_.notify_all();
    char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    forget(fd);
  }

  void forget(int fd) {
    {
      std::lock_guard lock(mutex_);
      subscribers_.erase(fd);
      open_.erase(fd);
      ::close(fd);
      --serving_;
      // Told under the lock: once it is released, this thread no longer
      // touches the fake, which `stop` may then destroy.
      changed_.notify_all();
    }
  }

  const std::filesystem::path socket_;
  const Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread accepting_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<int> open_;                      // guarded by mutex_
  std::map<int, std::size_t> subscribers_;  // fd to its request's place; guarded by mutex_
  int serving_ = 0;                         // connection threads running; guarded by mutex_
  std::vector<std::string> requests_;       // guarded by mutex_
};

}  // namespace corvane::bridge_tavix::testing
