#include "canvas_fanout.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "canvas_session.hpp"
#include "corvane/async/broadcast.hpp"
#include "corvane/host/hub.hpp"
#include "frame_head.hpp"

namespace corvane::host::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

// One executor's tap on the hub's broadcast and the canvas connections it
// feeds. Touched only on that executor, but for the choice of feed in
// `Fanout`.
class Feed {
 public:
  // The least time between two hand-outs of a stream of messages.
  static constexpr auto kGather = std::chrono::milliseconds(4);

  Feed(std::weak_ptr<Fanout> fanout, asio::any_io_executor executor, async::Tap<Published> tap)
      : fanout_(std::move(fanout)), executor_(std::move(executor)), tap_(std::move(tap)) {}

  const asio::any_io_executor& executor() const { return executor_; }

  void join(Outlet& outlet) { outlets_.push_back(&outlet); }

  // The feed ends with its last connection: its tap goes, and the next
  // connection here taps anew.
  void leave(Outlet& outlet) {
    std::erase(outlets_, &outlet);
    if (!outlets_.empty() || stopped_) return;
    stopped_ = true;
    if (auto fanout = fanout_.lock()) fanout->forget(*this);
    stop_.emit(asio::cancellation_type::terminal);
  }

  // Hands out every message published until now without waiting.
  void catch_up() {
    try {
      if (auto tapped = tap_.try_take()) take(std::move(*tapped));
    } catch (const boost::system::system_error&) {
      hand_out();
      closed();
      return;
    }
    hand_out();
  }

  static void run(std::shared_ptr<Feed> feed) {
    auto& self = *feed;
    asio::co_spawn(self.executor_, pass_on(std::move(feed)),
                   asio::bind_cancellation_slot(self.stop_.slot(), asio::detached));
  }

 private:
  static asio::awaitable<void> pass_on(std::shared_ptr<Feed> self) {
    asio::steady_timer gather(self->executor_);
    while (!self->stopped_) {
      async::Tapped<Published> tapped;
      try {
        tapped = co_await self->tap_.take();
      } catch (const boost::system::system_error&) {
        // Cancelled because the last connection went, or the hub is gone.
        if (!self->stopped_) self->closed();
        co_return;
      }
      self->take(std::move(tapped));
      // A message that comes within `kGather` of the last hand-out waits for
      // the rest of that time, and what comes meanwhile goes out with it: a
      // stream of messages costs each connection one write per `kGather`
      // rather than one per message, while a message after a quiet spell
      // goes at once. The tap keeps what comes meanwhile, so the wait loses
      // nothing however fast the stream. A connection greeted meanwhile
      // hands out what was taken here first, so the order holds.
      const auto due = self->handed_out_ + kGather;
      if (std::chrono::steady_clock::now() < due) {
        gather.expires_at(due);
        auto [cancelled] = co_await gather.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)cancelled;
        if (self->stopped_) co_return;
      }
      // Whatever else waits goes out with it.
      self->catch_up();
      self->handed_out_ = std::chrono::steady_clock::now();
    }
  }

  // Gathers messages to hand out. When the tap lost some, this loop was
  // itself too far behind: what came before the loss is handed out, and
  // every connection here lost the rest.
  void take(async::Tapped<Published>&& tapped) {
    if (tapped.missed != 0) {
      hand_out();
      for (auto* outlet : outlets_) outlet->lose();
    }
    if (tapped.messages.empty()) return;
    if (taken_.empty()) {
      first_taken_ = tapped.first;
      taken_ = std::move(tapped.messages);
      return;
    }
    taken_.insert(taken_.end(), std::make_move_iterator(tapped.messages.begin()),
                  std::make_move_iterator(tapped.messages.end()));
  }

  void hand_out() {
    if (taken_.empty()) return;
    // Nothing here resumes a connection's task in place, so no outlet comes
    // or goes while the list is walked.
    for (auto* outlet : outlets_) outlet->deliver(first_taken_, taken_);
    taken_.clear();
  }

  void closed() {
    stopped_ = true;
    for (auto* outlet : outlets_) outlet->close();
  }

  std::weak_ptr<Fanout> fanout_;
  asio::any_io_executor executor_;
  async::Tap<Published> tap_;
  std::vector<Outlet*> outlets_;
  std::vector<std::shared_ptr<const Published>> taken_;  // gathered, not yet handed out
  std::uint64_t first_taken_ = 0;                        // the broadcast's number of taken_[0]
  asio::cancellation_signal stop_;
  std::chrono::steady_clock::time_point handed_out_;  // when `pass_on` last handed out
  bool stopped_ = false;
};

std::shared_ptr<Feed> Fanout::feed_of(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  for (const auto& feed : feeds_) {
    if (feed->executor() == executor) return feed;
  }
  auto feed = std::make_shared<Feed>(weak_from_this(), executor, hub_->messages.tap(kLoopBehind));
  feeds_.push_back(feed);
  Feed::run(feed);
  return feed;
}

void Fanout::forget(const Feed& feed) {
  std::lock_guard lock(mutex_);
  std::erase_if(feeds_, [&](const auto& kept) { return kept.get() == &feed; });
}

Seating::Seating(std::vector<asio::any_io_executor> loops) : seated_(loops.size(), 0) {
  if (loops.size() > 1) std::rotate(loops.begin(), loops.begin() + 1, loops.end());
  loops_ = std::move(loops);
}

Seating::Seat Seating::take() {
  if (loops_.empty()) return {};
  std::lock_guard lock(mutex_);
  const auto open = std::min(loops_.size(), 1 + total_ / kPerLoop);
  const auto fewest = std::min_element(seated_.begin(), seated_.begin() + static_cast<std::ptrdiff_t>(open));
  ++*fewest;
  ++total_;
  return Seat(*this, static_cast<std::size_t>(fewest - seated_.begin()));
}

Seating::Seat::~Seat() {
  if (seating_ == nullptr) return;
  std::lock_guard lock(seating_->mutex_);
  --seating_->seated_[index_];
  --seating_->total_;
}

const asio::any_io_executor& Seating::Seat::loop() const { return seating_->loops_[index_]; }

void* WriteMemory::allocate(std::size_t size, std::size_t align) {
  if (align <= alignof(std::max_align_t)) {
    for (auto& block : blocks_) {
      if (!block.used && size <= sizeof block.bytes) {
        block.used = true;
        return block.bytes;
      }
    }
  }
  return ::operator new(size, std::align_val_t{align});
}

void WriteMemory::deallocate(void* pointer, std::size_t align) {
  for (auto& block : blocks_) {
    if (pointer == block.bytes) {
      block.used = false;
      return;
    }
  }
  ::operator delete(pointer, std::align_val_t{align});
}

namespace {

template <class T>
struct WriteAllocator {
  using value_type = T;
  WriteMemory* memory;
  explicit WriteAllocator(WriteMemory& memory_) : memory(&memory_) {}
  template <class U>
  WriteAllocator(const WriteAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* pointer, std::size_t) { memory->deallocate(pointer, alignof(T)); }
  template <class U>
  bool operator==(const WriteAllocator<U>& other) const {
    return memory == other.memory;
  }
};

}  // namespace

Outlet::Outlet(Fanout& fanout, const asio::any_io_executor& executor, CanvasSession& session, async::Notify& wake)
    : feed_(fanout.feed_of(executor)), capacity_(fanout.capacity()), session_(session), wake_(wake) {
  feed_->join(*this);
}

Outlet::~Outlet() {
  if (!left_) feed_->leave(*this);
}

void Outlet::start(WebSocket& socket) {
  socket_ = &socket;
  wire_ = &beast::get_lowest_layer(socket).socket();
  release();
}

asio::awaitable<void> Outlet::hold() {
  held_ = true;
  while (writing_) co_await wake_.wait();
}

void Outlet::release() {
  held_ = false;
  forward();
}

void Outlet::skip_published() {
  feed_->catch_up();
  queue_.clear();
  lagged_ = false;
}

namespace {

// What a welcome holds as it stands when it is read: a change of a project
// (or a whole project), which is then told again only from what follows it,
// and the project order, the dismissed suggestions, a session's record, a
// machine's and live mode, each telling of which is the whole of it: one told
// before the welcome would take the client back to an older one. (Each is
// told under the host lock that changed it, as the welcome is read, or for
// live mode stored before it is told and read after the welcome's count.)
bool a_change(const protocol::ServerMessage& message) {
  return std::holds_alternative<protocol::server::Applied>(message) ||
         std::holds_alternative<protocol::server::ProjectOpened>(message) ||
         std::holds_alternative<protocol::server::ProjectsOrdered>(message) ||
         std::holds_alternative<protocol::server::SuggestionsDismissed>(message) ||
         std::holds_alternative<protocol::server::SessionUpdated>(message) ||
         std::holds_alternative<protocol::server::MachineUpdated>(message) ||
         std::holds_alternative<protocol::server::LiveModeChanged>(message);
}

// The count of a welcome not read yet: larger than any message's number.
constexpr std::uint64_t kUnread = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::function<void(std::uint64_t)> Outlet::expect_welcome() {
  if (!welcome_) welcome_ = std::make_shared<std::atomic<std::uint64_t>>(kUnread);
  return [count = welcome_](std::uint64_t told) { count->store(told, std::memory_order_release); };
}

std::function<void(std::uint64_t)> Outlet::expect_welcome_again() {
  // Whatever was lost was told before the second reading, which holds it.
  lagged_ = false;
  welcome_.reset();
  return expect_welcome();
}

bool Outlet::held_by_welcome(std::uint64_t number, const Published& published) const {
  if (!welcome_) return false;
  // Live mode is told apart from the host lock: kept until the welcome's
  // count is known (`skip_told`).
  const auto& message = published.message();
  if (!a_change(message) || std::holds_alternative<protocol::server::LiveModeChanged>(message)) return false;
  // A change is told in a host-lock turn of its own, and the welcome's count
  // is set in the turn that reads it. A change handed here while the count
  // is not set was told before that turn (had it been told after, the count
  // set before it would be seen here, as the change was handed over
  // through the broadcast's lock): the welcome holds it. Once the count is
  // set, it tells.
  return number < welcome_->load(std::memory_order_acquire);
}

void Outlet::skip_told(std::uint64_t told) {
  // Whatever was published before `told` now waits in the queue, unless
  // more than the capacity went by (the client is then greeted again).
  feed_->catch_up();
  std::erase_if(queue_,
                [&](const Queued& queued) { return queued.number < told && a_change(queued.message->message()); });
  welcome_.reset();
}

asio::awaitable<void> Outlet::finish() {
  if (!left_) {
    left_ = true;
    feed_->leave(*this);
  }
  queue_.clear();
  co_await hold();
}

void Outlet::deliver(std::uint64_t first, Messages messages) {
  // Not greeted yet: the welcome will hold what these say.
  if (!session_.greeted) return;
  // Nothing waits before them and nothing else is on the way: straight out.
  if (queue_.empty() && !held_ && !writing_ && !layer_writes_ && !lagged_ && !failed_ && socket_ && !welcome_) {
    const auto out = write_out(messages);
    messages = messages.subspan(out);
    first += out;
    if (failed_) return;
  }
  for (const auto& message : messages) {
    if (!held_by_welcome(first, *message)) enqueue(message, first);
    ++first;
  }
  forward();
}

void Outlet::enqueue(std::shared_ptr<const Published> message, std::uint64_t number) {
  if (queue_.size() >= capacity_) lose();
  queue_.push_back(Queued{std::move(message), number});
}

void Outlet::lose() {
  queue_.clear();
  lagged_ = true;
  // A greeted client is greeted again, with a welcome read after this: the
  // changes until then are in it.
  if (session_.greeted) expect_welcome();
  wake_.notify();
}

void Outlet::close() {
  closed_ = true;
  wake_.notify();
}

void Outlet::control_read() {
  layer_writes_ = true;
  if (!tail_) return;
  failed_ = true;
  wake_.notify();
  beast::error_code ignored;
  wire_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void Outlet::forward() {
  // After a lag nothing more goes out until the session has greeted the
  // client again: what was lost comes before what waits, and the greeting
  // starts from the client's cursor, which must not pass it.
  if (held_ || writing_ || lagged_ || failed_ || !socket_) return;
  // Not greeted yet: the welcome will hold what these say.
  if (!session_.greeted) {
    queue_.clear();
    return;
  }
  while (!queue_.empty() && !writing_ && !failed_) {
    if (layer_writes_) {
      auto next = std::move(queue_.front().message);
      queue_.pop_front();
      session_.cursor.advance(next->message());
      writing_ = std::move(next);
      const auto& text = writing_->text();
      socket_->text(true);
      socket_->async_write(asio::buffer(text.data(), text.size()),
                           asio::bind_allocator(WriteAllocator<void>(memory_),
                                                [this](beast::error_code failed, std::size_t) { written(failed); }));
      return;
    }
    const auto count = std::min(queue_.size(), kFramesPerWrite);
    const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(count);
    for (auto at = queue_.begin(); at != end; ++at) taken_.push_back(at->message);
    const auto out = write_out(taken_);
    // What was not taken stays at the front of the line, in order.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(out));
    taken_.clear();
  }
}

// Writes the messages straight to the socket, up to `kFramesPerWrite` frames
// per system call, and moves the session's cursor with each. Answers how many
// it took: all of them went whole, but the last one taken when the socket had
// no room for all of it, whose rest is then on the way (`writing_`). Takes
// nothing more once the connection failed.
std::size_t Outlet::write_out(Messages messages) {
  std::size_t taken = 0;
  while (taken < messages.size() && !writing_ && !failed_) {
    const auto part = messages.subspan(taken, std::min(kFramesPerWrite, messages.size() - taken));
    const auto whole = write_directly(part);
    for (std::size_t i = 0; i < whole; ++i) session_.cursor.advance(part[i]->message());
    taken += whole;
    if (whole == part.size() || failed_) continue;
    session_.cursor.advance(part[whole]->message());
    write_tail(part[whole]);
    ++taken;
  }
  return taken;
}

// Writes each message as one frame, headers and payloads in one call that
// does not wait. Answers how many frames went whole; unless the connection
// failed, the next one then went in part: `done_` bytes of it, whose header
// is kept in `head_`.
std::size_t Outlet::write_directly(Messages messages) {
  std::array<iovec, 2 * kFramesPerWrite> parts{};
  std::array<std::size_t, kFramesPerWrite> sizes{};  // of each header
  std::size_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& text = messages[i]->text();
    sizes[i] = frame_head(heads_[i], text.size());
    parts[2 * i] = {heads_[i].data(), sizes[i]};
    parts[2 * i + 1] = {const_cast<char*>(text.data()), text.size()};
    total += sizes[i] + text.size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = 2 * messages.size();
  // Read anew for each write: a socket closed meanwhile answers no descriptor
  // rather than one that may have gone to another connection since.
  const auto fd = wire_->native_handle();
  auto sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(total)) return messages.size();
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed_ = true;
      wake_.notify();
      return 0;
    }
    sent = 0;
  }
  auto left = static_cast<std::size_t>(sent);
  std::size_t whole = 0;
  while (left >= sizes[whole] + messages[whole]->text().size()) {
    left -= sizes[whole] + messages[whole]->text().size();
    ++whole;
  }
  head_ = heads_[whole];
  head_size_ = sizes[whole];
  done_ = left;
  return whole;
}

// Writes the rest of a frame `write_directly` began, once the socket has room.
void Outlet::write_tail(std::shared_ptr<const Published> message) {
  writing_ = std::move(message);
  const auto& text = writing_->text();
  const auto head_done = std::min(done_, head_size_);
  const auto text_done = done_ - head_done;
  const std::array<asio::const_buffer, 2> rest{asio::buffer(head_.data() + head_done, head_size_ - head_done),
                                               asio::buffer(text.data() + text_done, text.size() - text_done)};
  tail_ = true;
  asio::async_write(*wire_, rest,
                    asio::bind_allocator(WriteAllocator<void>(memory_),
                                         [this](boost::system::error_code failed, std::size_t) { written(failed); }));
}

void Outlet::written(boost::system::error_code failed) {
  writing_.reset();
  tail_ = false;
  if (failed) {
    failed_ = true;
    wake_.notify();
  } else if (held_) {
    wake_.notify();
  } else {
    forward();
  }
}

}  // namespace corvane::host::server
