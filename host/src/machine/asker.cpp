#include "corvane/host/machine/asker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::host::machine {

using namespace boost::asio::experimental::awaitable_operators;

class Reply {
 public:
  enum class State { waiting, answered, closed, expired };

  // Each of these ends a wait still going on, and does nothing otherwise.
  void put(plug::MachineAnswer answer) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting) return;
      answer_.emplace(std::move(answer));
      state_ = State::answered;
    }
    done_.notify_all();
  }
  void end(State how) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting) return;
      state_ = how;
    }
    done_.notify_all();
  }

  bool settled() const {
    std::lock_guard lock(mutex_);
    return state_ != State::waiting;
  }

  // Blocks until the wait ended; the answer, if any, and how it ended.
  std::pair<std::optional<plug::MachineAnswer>, State> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return state_ != State::waiting; });
    return {std::move(answer_), state_};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<plug::MachineAnswer> answer_;  // guarded by mutex_
  State state_ = State::waiting;               // guarded by mutex_
};

ReplySlot::ReplySlot(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}

ReplySlot& ReplySlot::operator=(ReplySlot&& other) noexcept {
  if (this != &other) {
    close();
    reply_ = std::move(other.reply_);
  }
  return *this;
}

ReplySlot::~ReplySlot() { close(); }

void ReplySlot::close() {
  if (reply_) reply_->end(Reply::State::closed);
}

void ReplySlot::answer(plug::MachineAnswer answer) {
  if (reply_) reply_->put(std::move(answer));
}

bool ReplySlot::settled() const { return !reply_ || reply_->settled(); }

Asker::Asker(Post post, std::shared_ptr<async::Clock> clock) : post_(std::move(post)), clock_(std::move(clock)) {}

bool Asker::admit() {
  if (closed_) return false;
  if (in_flight_ >= (silent_ ? 1 : kAsksInFlight)) return false;
  ++in_flight_;
  return true;
}

std::optional<plug::MachineAnswer> Asker::ask(plug::MachineAsk ask) {
  auto reply = std::make_shared<Reply>();
  std::multimap<TimePoint, std::weak_ptr<Reply>>::iterator deadline;
  {
    std::lock_guard lock(mutex_);
    if (!admit()) return std::nullopt;
    deadline = deadlines_.emplace(clock_->now() + kAnswerTime, reply);
  }
  deadlines_changed_.notify();
  // A refused post drops the slot, which closes the reply: the wait ends at once.
  post_(Asked{std::move(ask), ReplySlot(reply)});
  auto [answer, how] = reply->wait();
  {
    std::lock_guard lock(mutex_);
    deadlines_.erase(deadline);
    --in_flight_;
    if (how == Reply::State::expired) silent_ = true;
  }
  return std::move(answer);
}

boost::asio::awaitable<void> Asker::keep_time() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<TimePoint> next;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      const TimePoint now = clock_->now();
      for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) {
        if (auto reply = it->second.lock()) reply->end(Reply::State::expired);
      }
      // Expired entries stay until their askers take them out; the first
      // deadline still to come is the next wake-up.
      if (auto it = deadlines_.upper_bound(now); it != deadlines_.end()) next = it->first;
    }
    if (next) {
      const auto pause = *next - clock_->now();
      co_await (deadlines_changed_.wait() || clock_->sleep(pause));
    } else {
      co_await deadlines_changed_.wait();
    }
  }
}

void Asker::heard() {
  std::lock_guard lock(mutex_);
  silent_ = false;
}

void Asker::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [deadline, weak] : deadlines_) {
      if (auto reply = weak.lock()) reply->end(Reply::State::closed);
    }
  }
  deadlines_changed_.notify();
}

}  // namespace corvane::host::machine
