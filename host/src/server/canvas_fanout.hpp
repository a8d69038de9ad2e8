// How the hub's broadcasts reach canvas connections. Each event loop takes
// the broadcast once, through one tap (a `Feed`), which is handed every
// message as it is published and keeps it until the loop takes it, and hands
// every message to the canvas connections on that loop; each connection's `Outlet`
// writes it out at once, or queues it while the session sends something of
// its own. A message thus costs a loop at most one wake, and a connection at
// most one write of the message's shared text, without waking the
// connection's task: the frame goes straight to the socket, in one system
// call, whenever the WebSocket layer has nothing of its own on the way.
// Messages published while a loop was busy go out together: the feed takes
// all that wait, and each connection writes them in one system call (up to
// `kFramesPerWrite` frames), so a loop that falls behind catches up with
// fewer calls rather than falling further behind. A stream of messages is
// gathered the same way on purpose: a feed hands out at most once every few
// milliseconds, and a message after a quiet spell goes at once.
//
// A feed and the outlets it serves run on one executor (a one-thread event
// loop, or one strand): nothing here takes a lock but the choice of the feed.
// Private to the files that speak to canvas clients.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane/async/notify.hpp"
#include "corvane/host/published.hpp"
#include "corvane/host/server/upgrade.hpp"

namespace corvane::host {
class Hub;
}

namespace corvane::host::server {

struct CanvasSession;
class Feed;
class Outlet;

// Hands each executor its feed, made when its first canvas connection comes
// and ended when its last one goes. One per canvas route.
class Fanout : public std::enable_shared_from_this<Fanout> {
 public:
  // A loop whose feed was handed this many messages it has not taken yet is
  // too busy to serve its connections: the feed drops them, and every
  // connection there has lost them. Far more than a connection may leave
  // unread (the capacity), so that a loop held up by other work, or by
  // connections being greeted, does not fall behind with all of them.
  static constexpr std::size_t kLoopBehind = 4096;

  // A connection that leaves more than `capacity` messages unread loses them.
  Fanout(std::shared_ptr<Hub> hub, std::size_t capacity) : hub_(std::move(hub)), capacity_(capacity) {}

  // The feed of `executor`, subscribed before this returns; call on that executor.
  std::shared_ptr<Feed> feed_of(const boost::asio::any_io_executor& executor);
  // Called by a feed whose last connection went: the next one gets a new feed.
  void forget(const Feed& feed);
  std::size_t capacity() const { return capacity_; }

 private:
  std::shared_ptr<Hub> hub_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Feed>> feeds_;  // guarded by mutex_
};

// The event loops that serve canvas connections. Each loop that serves any
// takes every change with a wake-up of its own (its feed's), and a wake-up
// costs a thread switch on both sides, more than writing the change to a
// client: so connections are gathered on as few loops as their number needs
// rather than spread over all of them as they were accepted. A loop takes up
// to `kPerLoop` before the next one opens; of the open ones, the one serving
// fewest takes the next connection. The first loop, which also runs the hub's
// own tasks and the listener, opens last. Safe to use from any thread.
class Seating {
 public:
  static constexpr std::size_t kPerLoop = 64;

  explicit Seating(std::vector<boost::asio::any_io_executor> loops);

  // One connection's place, held for as long as it is served there.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept : seating_(std::exchange(other.seating_, nullptr)), index_(other.index_) {}
    Seat& operator=(Seat&&) = delete;
    ~Seat();
    explicit operator bool() const { return seating_ != nullptr; }
    const boost::asio::any_io_executor& loop() const;

   private:
    friend class Seating;
    Seat(Seating& seating, std::size_t index) : seating_(&seating), index_(index) {}
    Seating* seating_ = nullptr;
    std::size_t index_ = 0;
  };

  // The loop the next connection is served on; none without loops.
  Seat take();

 private:
  std::vector<boost::asio::any_io_executor> loops_;  // in the order they open
  std::mutex mutex_;
  std::vector<std::size_t> seated_;  // guarded by mutex_, by loop
  std::size_t total_ = 0;            // guarded by mutex_
};

// Room for the operations of the one write a connection has in flight, so that
// forwarding a message allocates nothing: a write's socket operation carries
// the whole chain of the WebSocket write within it and is too large for the
// runtime's own per-thread reuse. A connection writes one message at a time,
// and the operations of one write live one after another; anything that does
// not fit takes the heap.
class WriteMemory {
 public:
  void* allocate(std::size_t size, std::size_t align);
  void deallocate(void* pointer, std::size_t align);

 private:
  struct Block {
    alignas(std::max_align_t) std::byte bytes[2048];
    bool used = false;
  };
  std::array<Block, 2> blocks_;
};

// One canvas connection's end of its loop's feed. Made before the WebSocket
// handshake, so that nothing published from then on is missed; it queues
// until `start`. Lives on the connection's executor, in its session's task,
// which must `finish` it before it goes.
class Outlet {
 public:
  // `session` says whether a message is forwarded (greeted) and moves with
  // each one forwarded; `wake` is notified when the session has something to
  // do here: a lag, an end, or a write it waits for that is over.
  Outlet(Fanout& fanout, const boost::asio::any_io_executor& executor, CanvasSession& session, async::Notify& wake);
  Outlet(const Outlet&) = delete;
  Outlet& operator=(const Outlet&) = delete;
  ~Outlet();

  // Forwarding begins on `socket`, with what queued meanwhile. The socket
  // must have no keep-alive pings of its own: those would be written beside
  // the frames this writes itself.
  void start(WebSocket& socket);

  // The WebSocket layer answers a ping or a close it read with a frame of its
  // own: until the read it is part of completes (`read_done`), messages go
  // through the layer, behind that frame. When the tail of a frame written
  // here is still waiting for room on the socket, the two would mix: the
  // connection is cut instead.
  void control_read();
  void read_done() { layer_writes_ = false; }

  // More than the capacity went by while this connection could not take it:
  // the lost messages were dropped, and nothing more is forwarded until the
  // lag is taken. `take_lag` answers true once per lag.
  bool lagged() const { return lagged_; }
  bool take_lag() { return std::exchange(lagged_, false); }
  // The broadcast closed or a forwarded write failed: the connection is over.
  bool ended() const { return closed_ || failed_; }

  // Waits until no forwarded message is being written and keeps the next ones
  // back, so that the session may write of its own; `release` lets them go.
  boost::asio::awaitable<void> hold();
  void release();

  // Takes everything published until now and drops it, as a connection not
  // yet greeted takes it.
  void skip_published();
  // A welcome is about to be built for this connection: until it is read,
  // the changes it will hold are dropped as they come rather than waiting
  // here and counting toward the capacity, so that a client being greeted
  // while many changes go by is greeted once. Answers what the greeting
  // calls in the host-lock turn that reads the welcome, with the number of
  // the first message the welcome does not hold (see `Broadcast::sent`).
  // Call while held; a lag starts one too.
  std::function<void(std::uint64_t)> expect_welcome();
  // The welcome is read again, after the one read since `expect_welcome`
  // lost changes on the way (a lag): the second holds what was lost, and
  // the lag is over. Answers as `expect_welcome` does; call while held.
  std::function<void(std::uint64_t)> expect_welcome_again();
  // The welcome about to be sent holds every change published before
  // message number `told`: takes what was published until now and drops
  // those changes, so that each change reaches the client once, after its
  // welcome, and ends what `expect_welcome` began. Call while held.
  void skip_told(std::uint64_t told);

  // Leaves the feed and waits for the write in flight; nothing is forwarded
  // after. Call once the socket is closed or closing.
  boost::asio::awaitable<void> finish();

 private:
  friend class Feed;
  using Messages = std::span<const std::shared_ptr<const Published>>;
  // A message waiting to go out, with its number in the broadcast.
  struct Queued {
    std::shared_ptr<const Published> message;
    std::uint64_t number = 0;
  };
  // The most frames one system call writes.
  static constexpr std::size_t kFramesPerWrite = 64;

  // `messages` are numbered from `first` on.
  void deliver(std::uint64_t first, Messages messages);
  // Whether the welcome being built holds message `number`, a change told
  // under the host lock.
  bool held_by_welcome(std::uint64_t number, const Published& message) const;
  void enqueue(std::shared_ptr<const Published> message, std::uint64_t number);
  void lose();
  void close();
  void forward();
  std::size_t write_out(Messages messages);
  std::size_t write_directly(Messages messages);
  void write_tail(std::shared_ptr<const Published> message);
  void written(boost::system::error_code failed);

  std::shared_ptr<Feed> feed_;
  const std::size_t capacity_;
  CanvasSession& session_;
  async::Notify& wake_;
  WebSocket* socket_ = nullptr;
  boost::asio::ip::tcp::socket* wire_ = nullptr;  // the socket under it
  std::deque<Queued> queue_;
  std::vector<std::shared_ptr<const Published>> taken_;  // what `forward` takes off the queue for one write
  std::shared_ptr<const Published> writing_;  // the message being written
  std::array<std::array<unsigned char, 10>, kFramesPerWrite> heads_{};  // the frame headers of one write
  std::array<unsigned char, 10> head_{};       // the header of the frame whose tail is on the way
  std::size_t head_size_ = 0;
  std::size_t done_ = 0;       // how much of that frame went at once
  bool tail_ = false;          // the rest of a frame written here waits for room on the socket
  bool layer_writes_ = false;  // the WebSocket layer may be writing a frame of its own
  WriteMemory memory_;
  // The count of the welcome being built, set in the lock turn that reads
  // it; the largest number until then. None while no welcome is expected.
  std::shared_ptr<std::atomic<std::uint64_t>> welcome_;
  bool held_ = true;
  bool lagged_ = false;
  bool closed_ = false;
  bool failed_ = false;
  bool left_ = false;
};

}  // namespace corvane::host::server
