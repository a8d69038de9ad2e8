// The one road by which the host asks a plugged computer anything. An ask
// goes, with a slot for its answer, on the plug session's queue; the session
// routes the answer back. Each ask waits for its answer at most the answer
// time of 20 s, counted from when it was made, or until the session ends.
// One asker per plug session, shared by its machine and bridges; safe from
// any thread.
//
// At most 16 asks of one computer are on their way at once. An ask past that
// window waits its turn in a queue of at most 256, held here with its
// deadline: waiting costs no thread of its own and nothing wakes for it but
// its turn or its deadline. Once an ask on its way ran out of time the
// computer counts as silent: the asks waiting their turn get no answer at
// once, and only one ask at a time goes to it, the others getting no answer
// at once, until the plug says anything again (`heard`). An ask past a full
// queue gets no answer at once too. Every ask that ran out of time is logged.
//
// The answer of an ask comes three ways: to a callback (`ask` with one), to
// a coroutine (`ask_awaited`, which holds no thread while it waits), or to
// the blocked calling thread (`ask`, for callers on the blocking pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/clock.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/plug/wire.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::host::machine {

// How long an ask waits for its answer, its turn included.
inline constexpr std::chrono::seconds kAnswerTime{20};
// Asks on their way to one computer at once; while it is silent, one.
inline constexpr std::size_t kAsksInFlight = 16;
// Asks of one computer that may wait for their turn.
inline constexpr std::size_t kAsksWaiting = 256;

class Asker;

// The session's end of one reply slot. Dropping it unanswered tells the asker
// that no answer will come. Move-only.
class ReplySlot {
 public:
  ReplySlot(std::weak_ptr<Asker> asker, std::uint64_t ask);
  ReplySlot(ReplySlot&& other) noexcept;
  ReplySlot& operator=(ReplySlot&& other) noexcept;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot();

  // Hands the answer over without waiting; it is discarded when the asker
  // no longer waits.
  void answer(plug::MachineAnswer answer);
  // Whether the asker no longer waits for this slot (its time ran out, or it
  // was answered or closed), so keeping it is pointless.
  bool settled() const;

 private:
  void close();
  std::weak_ptr<Asker> asker_;
  std::uint64_t ask_ = 0;  // 0 once handed on or used
};

// One ask on its way to the plug, with the slot its answer goes to.
struct Asked {
  plug::MachineAsk ask;
  ReplySlot reply;
};

class Asker : public std::enable_shared_from_this<Asker> {
 public:
  // Puts one ask on the session's queue; false when the session no longer
  // takes asks (the ask is then dropped).
  using Post = std::function<bool(Asked)>;
  // Called once with the answer, or with none, on the thread that ended the
  // wait (the session's, the timekeeping's, or the asking one when the ask
  // gets no answer at once). It must not block.
  using Answered = std::move_only_function<void(std::optional<plug::MachineAnswer>)>;

  // `clock` times the answer waits; `machine` names the computer in the log.
  Asker(Post post, std::shared_ptr<async::Clock> clock, protocol::MachineId machine);
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // Asks and returns at once; `answered` gets the answer, or nothing: the
  // time ran out, the session ended or dropped the ask, or too many asks
  // already wait.
  void ask(plug::MachineAsk ask, Answered answered);
  // The same, awaited: the coroutine resumes on its own executor.
  boost::asio::awaitable<std::optional<plug::MachineAnswer>> ask_awaited(plug::MachineAsk ask);
  // The same, blocking the calling thread until the answer or nothing.
  std::optional<plug::MachineAnswer> ask(plug::MachineAsk ask);

  // Runs on the session's executor while the session lives: ends the waits
  // whose time ran out. Returns once the asker is closed.
  boost::asio::awaitable<void> keep_time();
  // The plug said something: it is not silent.
  void heard();
  // The session ended: waiting asks and every later ask get no answer.
  void close();

  // Asks on their way and asks waiting their turn, now.
  std::size_t on_their_way() const;
  std::size_t waiting_their_turn() const;

 private:
  friend class ReplySlot;
  using TimePoint = async::Clock::TimePoint;
  using Deadlines = std::multimap<TimePoint, std::uint64_t>;

  struct Waiting {
    std::optional<plug::MachineAsk> ask;  // held until it is sent
    std::string_view kind;                // its tag, for the log
    Answered answered;
    Deadlines::iterator deadline;
  };
  // What a change of the asks leaves to do once the lock is released: the
  // answers to give and the asks to send.
  struct Outcome {
    std::vector<std::pair<Answered, std::optional<plug::MachineAnswer>>> answers;
    std::vector<Asked> sends;
  };

  // With mutex_ held: the window for asks on their way.
  std::size_t window() const { return silent_ ? 1 : kAsksInFlight; }
  // With mutex_ held: takes the ask out and hands its answer on.
  void end(std::map<std::uint64_t, Waiting>::iterator it, std::optional<plug::MachineAnswer> answer,
           Outcome& outcome);
  // With mutex_ held: sends asks waiting their turn while the window has room.
  void admit(Outcome& outcome);
  void carry_out(Outcome outcome);
  // The slot's answer, or its end without one.
  void finish(std::uint64_t ask, std::optional<plug::MachineAnswer> answer);
  bool waits(std::uint64_t ask) const;

  Post post_;
  const std::shared_ptr<async::Clock> clock_;
  const protocol::MachineId machine_;
  async::Notify deadlines_changed_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::map<std::uint64_t, Waiting> asks_;  // every ask that waits, by number
  std::deque<std::uint64_t> queue_;        // the asks waiting their turn, first first
  Deadlines deadlines_;
  std::uint64_t last_ = 0;
  std::size_t sent_ = 0;     // asks on their way
  bool silent_ = false;
  bool told_full_ = false;   // the full queue was logged and has not had room since
  bool closed_ = false;
};

}  // namespace corvane::host::machine
