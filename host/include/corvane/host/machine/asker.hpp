// The one road by which the host asks a plugged computer anything. `Asker::ask`
// puts the ask, with a slot for its answer, on the plug session's queue and
// blocks the calling thread until the session routes the answer back, the
// answer time of 20 s runs out, or the session ends. One asker per plug
// session, shared by its machine and bridges; safe from any thread.
//
// A silent computer must not hold the blocking pool: at most 16 asks per
// computer wait at once, and once an ask ran out of time the computer counts
// as silent and only one ask at a time waits for it, until the plug says
// anything again (`heard`). Asks beyond the bound get no answer at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/clock.hpp"
#include "corvane/async/notify.hpp"
#include "corvane/plug/wire.hpp"

namespace corvane::host::machine {

// How long an ask waits for its answer.
inline constexpr std::chrono::seconds kAnswerTime{20};
// Asks that may wait on one computer at once; while it is silent, one.
inline constexpr std::size_t kAsksInFlight = 16;

// The slot of one answer, shared by the asking thread and the session.
class Reply;

// The session's end of one reply slot. Dropping it unanswered tells the asker
// that no answer will come. Move-only.
class ReplySlot {
 public:
  explicit ReplySlot(std::shared_ptr<Reply> reply);
  ReplySlot(ReplySlot&& other) noexcept = default;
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
  std::shared_ptr<Reply> reply_;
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

  // `clock` times the answer waits.
  Asker(Post post, std::shared_ptr<async::Clock> clock);
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // Blocking. The answer to `ask`, or nothing: the time ran out, the session
  // ended or dropped the ask, or too many asks already wait.
  std::optional<plug::MachineAnswer> ask(plug::MachineAsk ask);

  // Runs on the session's executor while the session lives: ends the waits
  // whose time ran out. Returns once the asker is closed.
  boost::asio::awaitable<void> keep_time();
  // The plug said something: it is not silent.
  void heard();
  // The session ended: waiting asks and every later ask get no answer.
  void close();

 private:
  using TimePoint = async::Clock::TimePoint;

  bool admit();  // with mutex_ held

  Post post_;
  const std::shared_ptr<async::Clock> clock_;
  async::Notify deadlines_changed_;

  std::mutex mutex_;
  // Guarded by mutex_:
  std::multimap<TimePoint, std::weak_ptr<Reply>> deadlines_;
  std::size_t in_flight_ = 0;
  bool silent_ = false;
  bool closed_ = false;
};

}  // namespace corvane::host::machine
