/*
 * Follows tavix's events on a background thread and hands them to a watcher. `run_watch` loops: it
 * takes the wanted handles, subscribes, passes events on until the stream ends, and pauses before
 * it tries again. The Watch is shared between that thread and the bridge: `watch_sessions` and
 * `stop` raise a flag and then cut the held stream, which wakes the thread out of its read so that
 * it sees the flag.
 */
#include "corvane/bridge_tavix/watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "corvane/file/unicode_text.hpp"
#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "members.hpp"

namespace corvane::bridge_tavix {
namespace {

spdlog::logger& watch_log() { return log::target("corvane_bridge_tavix"); }

class RealTimePacer final : public Pacer {
 public:
  // Sleeps for the length given or until `wake`. As `woken_` is never lowered again, each pause
  // after a wake returns at once, which suits its one use, stopping.
  void pause(std::chrono::milliseconds length) override {
    std::unique_lock lock(mutex_);
    woken_up_.wait_for(lock, length, [this] { return woken_; });
  }
  void wake() override {
    {
      // Setting the flag under the mutex keeps the wake from slipping in between the sleeper's
      // test of the flag and its going to sleep.
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    woken_up_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_up_;
  bool woken_ = false;  // guarded by mutex_
};

// A subscription that has started: the connection and what reads it.
struct Subscription {
  // The reader holds only the descriptor's number. Moving the connection keeps that number, so the
  // pair can be moved together, but the reader must not outlive the connection.
  Connection connection;
  std::unique_ptr<LineReader> reader;
};

std::expected<Subscription, std::string> subscribe_with(const Client& client, const std::set<std::string>& handles,
                                                        Watch& watch) {
  auto connected = client.connect();
  if (!connected) return std::unexpected(connected.error().debug());
  if (auto written = connected->write_all(subscription_request(handles)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto reader = std::make_unique<LineReader>(connected->fd());
  std::string line;
  const auto read = reader->next(line, {.deadline = std::chrono::steady_clock::now() + subscribe_limit});
  switch (read.outcome) {
    case LineReader::Outcome::line:
    case LineReader::Outcome::ended: break;  // nothing at all reads as an unreadable reply
    case LineReader::Outcome::too_long: return std::unexpected("events.subscribe: the reply is longer than 16 MiB");
    case LineReader::Outcome::timed_out: return std::unexpected("events.subscribe: no reply within 10 s");
    case LineReader::Outcome::failed: return std::unexpected(read.error);
  }
  if (!file::unicode_text::is_valid_utf8(line)) return std::unexpected("events.subscribe: the reply is not valid UTF-8");
  const auto trimmed = file::unicode_text::trim_end_white_space(line);
  auto reply = json::parse(trimmed);
  if (!reply) return std::unexpected(reply.error().message);
  // Only this answer proves that the subscription stands. A reply with an `error` member has no
  // such type and is returned whole in the text.
  const auto* type = text_member(reply->find("result"), "type");
  if (type == nullptr || *type != "subscription_started") {
    return std::unexpected("events.subscribe answered " + std::string(trimmed));
  }

  std::optional<Connection> held;
  // The Watch gets a descriptor of its own, so a cut from another thread cannot hit a number that
  // this thread has closed and the system has given to something else.
  if (auto copy = connected->duplicate()) held = std::move(*copy);
  watch.hold(std::move(held));
  return Subscription{std::move(*connected), std::move(reader)};
}

// Hands the watcher what each line means until the stream ends.
void follow_events(Subscription& subscribed, const std::set<std::string>& handles, Watch& watch,
                   const protocol::Bridge::Watcher& watcher) {
  std::string line;
  for (;;) {
    // No deadline is set for a line to begin, because a quiet stream is normal; only a line that
    // stalls halfway runs out of time and ends the stream.
    const auto read = subscribed.reader->next(line, {.once_begun = line_patience});
    // A line that is too long, not UTF-8 or not JSON is skipped on its own, and the stream goes on
    // with the next one.
    if (read.outcome == LineReader::Outcome::too_long) continue;
    if (read.outcome != LineReader::Outcome::line) return;
    if (!file::unicode_text::is_valid_utf8(line)) continue;
    auto value = json::parse(file::unicode_text::trim_end_white_space(line));
    if (!value) continue;
    auto event = event_of(*value, handles);
    if (!event) continue;
    // An event read before the stop but not yet handed over is dropped here.
    if (watch.stopped()) return;
    watcher(std::move(*event));
  }
}

}  // namespace

std::shared_ptr<Pacer> real_time_pacer() { return std::make_shared<RealTimePacer>(); }

// ---- Watch ----

Watch::Watch(std::shared_ptr<Pacer> pacer) : pacer_(std::move(pacer)) {}

void Watch::watch_sessions(const std::vector<protocol::SessionHandle>& handles) {
  std::set<std::string> wanted;
  for (const auto& handle : handles) wanted.insert(handle.text());
  {
    std::lock_guard lock(handles_mutex_);
    // Order and repeats do not matter in a set: b, a, a equals a, b. An unchanged set returns
    // here, so the running stream is not cut for nothing.
    if (wanted == handles_) return;
    handles_ = std::move(wanted);
  }
  // Raised before the cut: the thread the cut wakes sees it and subscribes
  // again at once.
  changed_.store(true);
  cut();
}

void Watch::stop() {
  // The flag is raised first, so that whatever wakes the thread finds it set. The cut ends a read
  // in progress and the wake ends a pause, since the thread may be in either.
  stopped_.store(true);
  cut();
  pacer_->wake();
}

std::set<std::string> Watch::take_handles() {
  std::set<std::string> copy;
  {
    std::lock_guard lock(handles_mutex_);
    copy = handles_;
  }
  changed_.store(false);
  return copy;
}

void Watch::hold(std::optional<Connection> stream) {
  {
    // The lock ends with this block because `cut` takes the same mutex.
    std::lock_guard lock(stream_mutex_);
    stream_ = std::move(stream);
  }
  // A change made while the thread was subscribing found nothing to cut;
  // looked at only now that the stream is held, so no change falls between
  // the two.
  if (changed_.load() || stopped_.load()) cut();
}

// Closes the copy once the stream has ended; otherwise the socket would stay open through it after
// the thread closed its own descriptor.
void Watch::let_go() {
  std::lock_guard lock(stream_mutex_);
  stream_.reset();
}

void Watch::cut() {
  std::optional<Connection> taken;
  {
    std::lock_guard lock(stream_mutex_);
    // Taking the stream out under the lock means it is shut down once at most; a second cut finds
    // nothing to do.
    taken = std::exchange(stream_, std::nullopt);
  }
  if (taken) taken->shut_down();
}

// ---- What the lines mean ----

protocol::AgentState agent_state(const json::Value* status) {
  using protocol::AgentState;
  if (status == nullptr || !status->is_string()) return AgentState::unknown;
  const auto& text = status->as_string();
  if (text == "working") return AgentState::working;
  if (text == "blocked") return AgentState::blocked;
  // A finished agent is reported as idle. A word not listed here reads as unknown, like a missing
  // status.
  if (text == "idle" || text == "done") return AgentState::idle;
  return AgentState::unknown;
}

// Detection and closing are asked for without naming a pane, while status changes need one entry
// per handle. With one handle the request holds three subscriptions, and with none it still holds
// two.
std::string subscription_request(const std::set<std::string>& handles) {
  json::Array subscriptions{json::Object{{"type", "pane.agent_detected"}}, json::Object{{"type", "pane.closed"}}};
  for (const auto& handle : handles) {
    subscriptions.emplace_back(json::Object{{"type", "pane.agent_status_changed"}, {"pane_id", handle}});
  }
  json::Object request{{"id", "corvane-watch"},
                       {"method", "events.subscribe"},
                       {"params", json::Object{{"subscriptions", std::move(subscriptions)}}}};
  return json::write(json::Value(std::move(request))) + "\n";
}

std::optional<protocol::BridgeEvent> event_of(const json::Value& line, const std::set<std::string>& watched) {
  using protocol::BridgeEvent;
  using protocol::SessionHandle;
  const auto* name = text_member(&line, "event");
  if (name == nullptr) return std::nullopt;
  const auto* data = line.find("data");
  const auto* pane = text_member(data, "pane_id");
  if (*name == "pane.agent_status_changed") {
    if (pane == nullptr) return std::nullopt;
    return BridgeEvent::StateChanged{SessionHandle(*pane), agent_state(data != nullptr ? data->find("agent_status") : nullptr)};
  }
  if (*name == "pane.closed" || *name == "pane.exited") {
    // Closings arrive for panes nobody asked about, because that subscription names no pane, so
    // they are filtered here.
    if (pane == nullptr || !watched.contains(*pane)) return std::nullopt;
    return BridgeEvent::Gone{SessionHandle(*pane)};
  }
  if (*name == "pane.agent_detected") {
    // A detection is still passed on without a pane, unlike the other events, which mean nothing
    // without one.
    if (pane == nullptr) return BridgeEvent::Detected{};
    return BridgeEvent::Detected{SessionHandle(*pane)};
  }
  return std::nullopt;
}

// ---- The thread ----

void run_watch(Client client, std::shared_ptr<Watch> watch, protocol::Bridge::Watcher watcher) {
  auto pause = first_pause;
  for (;;) {
    if (watch->stopped()) return;
    const auto handles = watch->take_handles();
    auto subscribed = subscribe_with(client, handles, *watch);
    if (subscribed) {
      follow_events(*subscribed, handles, *watch, watcher);
      watch->let_go();
      // A subscription that worked resets the delay, even if its stream ended soon after.
      pause = first_pause;
    } else {
      watch_log().debug("the tavix watch could not subscribe; retrying err={}", subscribed.error());
    }
    if (watch->stopped()) return;
    // A changed set of handles is the likely reason for the stream's end, so the thread subscribes
    // again without a pause.
    if (watch->take_changed()) continue;
    watch->pacer().pause(pause);
    // The delay doubles after each failed attempt, from `first_pause` to twice and four times
    // that, until `longest_pause` caps it.
    pause = std::min(pause * 2, longest_pause);
  }
}

void start_watch_thread(Client client, std::shared_ptr<Watch> watch, protocol::Bridge::Watcher watcher) {
  try {
    // The lambda owns all it needs, so the detached thread does not depend on the caller. The
    // surrounding `try` covers only the start of the thread, so the watcher must not throw: an
    // exception leaving the thread would end the process.
    std::thread thread([client = std::move(client), watch = std::move(watch), watcher = std::move(watcher)]() mutable {
      run_watch(std::move(client), std::move(watch), std::move(watcher));
    });
    // Has to come before `detach`, after which `native_handle` no longer refers to the thread.
    // Linux allows 15 characters for the name.
    pthread_setname_np(thread.native_handle(), "tavix-watch");
    thread.detach();
  } catch (const std::exception& e) {
    // Background work that cannot start says so and leaves the rest running.
    watch_log().warn("the tavix watch could not start a thread; tavix's agents are not followed err={}", e.what());
  }
}

}  // namespace corvane::bridge_tavix
