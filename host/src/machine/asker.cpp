/*
 * Sends asks to a plugged machine, a limited number at a time, and ends each at most once, with an
 * answer or with nullopt. ask() queues an ask and admit() posts it with a ReplySlot; answering or
 * dropping that slot leads to finish(), which frees a place for the next. keep_time() ends asks
 * past their deadline and close() ends the rest. State is guarded by mutex_, while callbacks and
 * posts are gathered in an Outcome and run by carry_out() after unlocking.
 */
#include "corvane/host/machine/asker.hpp"

#include <array>
#include <condition_variable>
#include <string_view>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/log/log.hpp"

namespace corvane::host::machine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using plug::MachineAnswer;
using plug::MachineAsk;

namespace {

spdlog::logger& asker_log() { return log::target("corvane_host::server"); }

// The asks' tags, read off their JSON declaration so the two never drift.
template <std::size_t... I>
constexpr auto ask_words(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{json::get<I>(json::Tagged<MachineAsk>::variants).text...};
}

constexpr auto kAskWords = ask_words(std::make_index_sequence<std::variant_size_v<MachineAsk::variant>>{});

// The index picks the word, so the JSON declaration has to list its variants in the order of the
// variant's alternatives.
std::string_view kind_of(const MachineAsk& ask) { return kAskWords[ask.index()]; }

}  // namespace

// ---- The session's end of a reply ----

ReplySlot::ReplySlot(std::weak_ptr<Asker> asker, std::uint64_t ask) : asker_(std::move(asker)), ask_(ask) {}

// The source is left with 0, the mark of a slot with nothing to end, so its destructor does not
// end the ask that moved here.
ReplySlot::ReplySlot(ReplySlot&& other) noexcept
    : asker_(std::move(other.asker_)), ask_(std::exchange(other.ask_, 0)) {}

ReplySlot& ReplySlot::operator=(ReplySlot&& other) noexcept {
  if (this != &other) {
    // The ask held until now would lose its only slot, so it is ended without an answer first.
    close();
    asker_ = std::move(other.asker_);
    ask_ = std::exchange(other.ask_, 0);
  }
  return *this;
}

ReplySlot::~ReplySlot() { close(); }

void ReplySlot::close() {
  // Clearing the number before calling finish() means a later close(), answer() or destructor
  // finds 0 and does nothing.
  if (const auto ask = std::exchange(ask_, 0); ask != 0) {
    if (auto asker = asker_.lock()) asker->finish(ask, std::nullopt);
  }
}

void ReplySlot::answer(MachineAnswer answer) {
  if (const auto ask = std::exchange(ask_, 0); ask != 0) {
    if (auto asker = asker_.lock()) asker->finish(ask, std::move(answer));
  }
}

// Also true when the ask ended without this slot, by its deadline or by close(), or when the asker
// is gone.
bool ReplySlot::settled() const {
  if (ask_ == 0) return true;
  auto asker = asker_.lock();
  return !asker || !asker->waits(ask_);
}

// ---- The asker ----

Asker::Asker(Post post, std::shared_ptr<async::Clock> clock, protocol::MachineId machine)
    : post_(std::move(post)), clock_(std::move(clock)), machine_(std::move(machine)) {}

void Asker::ask(MachineAsk ask, Answered answered) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    const bool queue_full = queue_.size() >= kAsksWaiting;
    const bool window_full = sent_ >= window();
    // While the computer is silent nothing waits for a turn behind the one
    // ask that tries it.
    if (closed_ || (window_full && (silent_ || queue_full))) {
      if (!closed_ && !silent_ && !std::exchange(told_full_, true)) {
        asker_log().warn("too many asks wait for a plugged machine; the asks past them get no answer machine={} "
                         "waiting={}",
                         machine_.text(), queue_.size());
      }
      // A refused ask is answered with nullopt through the same Outcome, so its callback too runs
      // outside the lock, before ask() returns.
      outcome.answers.emplace_back(std::move(answered), std::nullopt);
    } else {
      const std::uint64_t number = ++last_;
      // The time runs from here, not from sending, so waiting in the queue uses it up. The
      // iterator is kept in Waiting so that end() removes this very deadline.
      const auto deadline = deadlines_.emplace(clock_->now() + kAnswerTime, number);
      // Kept beside the ask because admit() gives the ask away, and the timeout warning still has
      // to name it.
      const std::string_view kind = kind_of(ask);
      asks_.emplace(number, Waiting{std::move(ask), kind, std::move(answered), deadline});
      queue_.push_back(number);
      admit(outcome);
    }
  }
  deadlines_changed_.notify();
  carry_out(std::move(outcome));
}

asio::awaitable<std::optional<MachineAnswer>> Asker::ask_awaited(MachineAsk ask) {
  using Signature = void(std::optional<MachineAnswer>);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [&](auto handler) {
        // Taken before the handler is moved into the callback. Tracking outstanding work keeps the
        // handler's execution context from running dry while the answer is pending, and the post
        // brings the coroutine back to its own executor whichever thread ends the ask.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        this->ask(std::move(ask), [handler = std::move(handler), executor](std::optional<MachineAnswer> answer) mutable {
          asio::post(executor, asio::append(std::move(handler), std::move(answer)));
        });
      },
      asio::use_awaitable);
}

// Blocks the calling thread with no time limit of its own. Once the ask is accepted, another
// thread has to end it through a reply, keep_time() or close(), so this must not hold up the
// thread that does so.
std::optional<MachineAnswer> Asker::ask(MachineAsk ask) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;                   // guarded by mutex
    std::optional<MachineAnswer> answer;  // guarded by mutex
  };
  // Shared with the callback because the waiter may wake and return between the unlock and
  // notify_all(), which still needs the condition variable.
  auto slot = std::make_shared<Slot>();
  this->ask(std::move(ask), [slot](std::optional<MachineAnswer> answer) {
    {
      std::lock_guard lock(slot->mutex);
      slot->answer = std::move(answer);
      slot->ended = true;
    }
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->done.wait(lock, [&] { return slot->ended; });
  return std::move(slot->answer);
}

// Needs mutex_ held, and leaves the iterator invalid. An ask still present in its Waiting is in
// the queue; an empty one has been sent and counts in sent_.
void Asker::end(std::map<std::uint64_t, Waiting>::iterator it, std::optional<MachineAnswer> answer, Outcome& outcome) {
  const std::uint64_t number = it->first;
  if (it->second.ask) {
    std::erase(queue_, number);
  } else {
    --sent_;
  }
  deadlines_.erase(it->second.deadline);
  outcome.answers.emplace_back(std::move(it->second.answered), std::move(answer));
  asks_.erase(it);
}

void Asker::admit(Outcome& outcome) {
  while (!queue_.empty() && sent_ < window()) {
    const std::uint64_t number = queue_.front();
    queue_.pop_front();
    Waiting& waiting = asks_.at(number);
    outcome.sends.push_back(Asked{std::move(*waiting.ask), ReplySlot(weak_from_this(), number)});
    // Moving the value out leaves the optional engaged, so this reset is what marks the ask as
    // sent for end() and finish().
    waiting.ask.reset();
    ++sent_;
  }
  // Room in the queue again arms the warning for the next time it fills up.
  if (queue_.size() < kAsksWaiting) told_full_ = false;
}

// Must run without mutex_: a callback may ask again, and a dropped slot calls finish(), which
// takes the lock.
void Asker::carry_out(Outcome outcome) {
  for (auto& [answered, answer] : outcome.answers) answered(std::move(answer));
  // A refused post drops the slot, which ends that ask at once.
  for (Asked& asked : outcome.sends) post_(std::move(asked));
}

void Asker::finish(std::uint64_t ask, std::optional<MachineAnswer> answer) {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    const auto it = asks_.find(ask);
    if (it == asks_.end() || it->second.ask) return;  // no longer waits, or was never sent
    end(it, std::move(answer), outcome);
    admit(outcome);
  }
  deadlines_changed_.notify();
  carry_out(std::move(outcome));
}

bool Asker::waits(std::uint64_t ask) const {
  std::lock_guard lock(mutex_);
  return asks_.contains(ask);
}

asio::awaitable<void> Asker::keep_time() {
  // Keeps the asker alive while this coroutine is suspended; it ends once close() has been called.
  auto self = shared_from_this();
  for (;;) {
    std::optional<TimePoint> next;
    Outcome outcome;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      const TimePoint now = clock_->now();
      std::size_t unsent = 0;
      bool fell_silent = false;
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const auto it = asks_.find(deadlines_.begin()->second);
        // Read before end() erases the entry. Only a sent ask that times out shows silence; one
        // that expired in the queue never reached the machine.
        const bool sent = !it->second.ask;
        asker_log().warn("a plugged machine did not answer in time machine={} ask={} sent={}", machine_.text(),
                         it->second.kind, sent);
        end(it, std::nullopt, outcome);
        fell_silent = fell_silent || sent;
      }
      if (fell_silent && !silent_) {
        silent_ = true;
        // Nothing waits its turn behind a computer that does not answer.
        while (!queue_.empty()) {
          end(asks_.find(queue_.front()), std::nullopt, outcome);
          ++unsent;
        }
        if (unsent > 0) {
          asker_log().warn("a plugged machine is silent; the asks waiting their turn get no answer machine={} asks={}",
                           machine_.text(), unsent);
        }
      }
      admit(outcome);
      if (!deadlines_.empty()) next = deadlines_.begin()->first;
    }
    carry_out(std::move(outcome));
    if (next) {
      // Measured afresh, since the callbacks in carry_out() may have taken time. Whichever of the
      // two waits ends first cancels the other, and the loop then looks at the deadlines again.
      const auto pause = *next - clock_->now();
      co_await (deadlines_changed_.wait() || clock_->sleep(pause));
    } else {
      co_await deadlines_changed_.wait();
    }
  }
}

// Nothing needs admitting here: the queue was emptied when silence began, and during it ask()
// refuses whatever finds the window full.
void Asker::heard() {
  std::lock_guard lock(mutex_);
  silent_ = false;
}

void Asker::close() {
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties asks_, so no ask can slip in afterwards; keep_time()
    // sees it when notified.
    closed_ = true;
    while (!asks_.empty()) end(asks_.begin(), std::nullopt, outcome);
  }
  deadlines_changed_.notify();
  carry_out(std::move(outcome));
}

std::size_t Asker::on_their_way() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t Asker::waiting_their_turn() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace corvane::host::machine
