#include "welcome_sender.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane/json/packed.hpp"
#include "frame_head.hpp"

namespace corvane::host::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The most bytes of inflated blocks one stretch holds: its room. Each
// stretch waits for its blocks from the pool once: at 256 KiB (about 20
// projects' texts) the welcome of 1,000 projects made some 50 such turns.
constexpr std::size_t kRoom = std::size_t(1) << 20;
// A stretch ends where the next block does not fit: every block fits an empty room.
static_assert(json::Packed::kBlock <= kRoom);
// The first stretches hold less, so that the first bytes go out soon: the
// first is inflated on the connection's own thread, with no turn of the
// pool to wait for, and the second on the pool while the first is written.
constexpr std::size_t kFirstStretch = std::size_t(64) << 10;
constexpr std::size_t kSecondStretch = std::size_t(256) << 10;
static_assert(kFirstStretch <= kSecondStretch && kSecondStretch <= kRoom);
// A stretch's blocks inflate in up to this many jobs side by side on the
// pool, each given at least `kLeastInflated` bytes of them: inflating is
// slower than the loopback's writing, and on one thread it paced the whole
// welcome.
constexpr std::size_t kInflaters = 4;
constexpr std::size_t kLeastInflated = std::size_t(128) << 10;
// The most parts one stretch is written in, the frame's header among them
// (the system takes 64 a call; through the layer, a stretch is a frame, whose
// parts it walks once): a project's text and what stands before it are two.
constexpr std::size_t kParts = 256;
// Rooms kept between messages, so that a greeting seldom maps fresh pages:
// a message takes two at a time.
constexpr std::size_t kKeptRooms = 4;

using Room = std::unique_ptr<char[]>;

// The rooms given back, for the next message on any connection.
class Shelf {
 public:
  Room take() {
    {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) return std::move(rooms_[--count_]);
    }
    return Room(new char[kRoom]);
  }
  void give(Room room) {
    if (!room) return;
    const std::lock_guard lock(mutex_);
    if (count_ < rooms_.size()) rooms_[count_++] = std::move(room);
  }

 private:
  std::mutex mutex_;
  std::array<Room, kKeptRooms> rooms_;
  std::size_t count_ = 0;
};

Shelf& shelf() {
  static Shelf kept;
  return kept;
}

// One stretch of the message: the parts it is written in, in order, and the
// packed blocks to inflate into its room before it goes.
struct Stretch {
  struct Fill {
    const json::Packed::Block* block;
    char* at;
  };
  std::vector<asio::const_buffer> parts;
  std::vector<Fill> fills;
  Room room;
  std::size_t used = 0;  // of the room

  bool empty() const { return parts.empty(); }
  void clear() {
    parts.clear();
    fills.clear();
    used = 0;
  }
  // The next part, joined to the one before where it follows it.
  void add(const void* data, std::size_t size) {
    if (size == 0) return;
    if (!parts.empty()) {
      auto& last = parts.back();
      if (static_cast<const char*>(last.data()) + last.size() == data) {
        last = asio::const_buffer(last.data(), last.size() + size);
        return;
      }
    }
    parts.emplace_back(data, size);
  }
};

// Cuts the pieces into stretches, in their order.
class Cutter {
 public:
  explicit Cutter(const std::vector<json::Piece>& pieces) : pieces_(pieces) {}

  // The next stretch into `out`, with room for `head_parts` parts first and
  // at most `inflated` bytes of inflated blocks (or one block, however
  // large); empty at the end.
  void next(Stretch& out, std::size_t head_parts, std::size_t inflated) {
    out.clear();
    const std::size_t most = kParts - head_parts;
    while (piece_ < pieces_.size()) {
      const json::Piece& piece = pieces_[piece_];
      const json::Packed* packed = piece.packed();
      if (!packed) {
        if (out.parts.size() == most) return;
        out.add(piece.view().data(), piece.view().size());
        ++piece_;
        continue;
      }
      const auto blocks = packed->blocks();
      if (block_ == blocks.size()) {
        block_ = 0;
        ++piece_;
        continue;
      }
      const json::Packed::Block& block = blocks[block_];
      if (out.parts.size() == most) return;
      if (!block.deflated) {
        out.add(block.bytes.data(), block.bytes.size());
      } else {
        if (out.used != 0 && out.used + block.size > inflated) return;
        if (!out.room) out.room = shelf().take();
        char* at = out.room.get() + out.used;
        out.fills.push_back({&block, at});
        out.used += block.size;
        out.add(at, block.size);
      }
      ++block_;
    }
  }

 private:
  const std::vector<json::Piece>& pieces_;
  std::size_t piece_ = 0;
  std::size_t block_ = 0;  // within a packed piece
};

void inflate(std::span<const Stretch::Fill> fills) {
  for (const auto& one : fills) json::Packed::inflate(*one.block, one.at);
}

// Inflates `fills` on the pool; false when that did not finish.
asio::awaitable<bool> inflate_on(async::BlockingPool& pool, std::span<const Stretch::Fill> fills) {
  if (fills.empty()) co_return true;
  auto job = [fills] { inflate(fills); };
  co_return (co_await async::run_blocking(pool, "the welcome's texts were not inflated", std::move(job))).has_value();
}

// Inflates the stretch's blocks on the pool, in jobs side by side of about
// as many bytes each; false when that did not finish.
asio::awaitable<bool> fill(async::BlockingPool& pool, const Stretch& stretch) {
  using namespace asio::experimental::awaitable_operators;
  const std::span<const Stretch::Fill> fills(stretch.fills);
  const std::size_t jobs = std::clamp<std::size_t>(stretch.used / kLeastInflated, 1, kInflaters);
  std::array<std::span<const Stretch::Fill>, kInflaters> shares;
  std::size_t job = 0;
  std::size_t begin = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < fills.size() && job + 1 < jobs; ++i) {
    bytes += fills[i].block->size;
    // This job ends once its share of the whole is reached.
    if (bytes * jobs >= stretch.used * (job + 1)) {
      shares[job++] = fills.subspan(begin, i + 1 - begin);
      begin = i + 1;
    }
  }
  shares[job] = fills.subspan(begin);
  const auto [first, second, third, fourth] =
      co_await (inflate_on(pool, shares[0]) && inflate_on(pool, shares[1]) && inflate_on(pool, shares[2]) &&
                inflate_on(pool, shares[3]));
  co_return first && second && third && fourth;
}
static_assert(kInflaters == 4, "fill waits for four shares");

// Writes `parts` to the socket in as few calls as it takes them: a
// composed write of the library hands the system at most 64 KiB a call,
// and waits a turn of the loop between calls.
asio::awaitable<bool> write_straight(WebSocket& socket, std::span<const asio::const_buffer> parts) {
  auto& wire = beast::get_lowest_layer(socket).socket();
  std::size_t done = 0;  // of parts.front()
  while (!parts.empty()) {
    std::array<iovec, kParts + 1> slots{};
    const std::size_t count = std::min(parts.size(), slots.size());
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t skip = i == 0 ? done : 0;
      slots[i] = {const_cast<char*>(static_cast<const char*>(parts[i].data())) + skip, parts[i].size() - skip};
    }
    msghdr message{};
    message.msg_iov = slots.data();
    message.msg_iovlen = count;
    // Read anew for each call: a socket closed meanwhile answers no
    // descriptor rather than one that may have gone to another connection.
    const ssize_t sent = ::sendmsg(wire.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      auto [failed] = co_await wire.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (failed) co_return false;
      continue;
    }
    auto left = static_cast<std::size_t>(sent);
    while (!parts.empty() && left >= parts.front().size() - done) {
      left -= parts.front().size() - done;
      parts = parts.subspan(1);
      done = 0;
    }
    done += left;
  }
  co_return true;
}

class Sender {
 public:
  Sender(WebSocket& socket, async::BlockingPool& pool, const std::vector<json::Piece>& pieces, Framing framing)
      : socket_(socket), pool_(pool), pieces_(pieces), framing_(framing), cutter_(pieces) {}

  ~Sender() {
    for (auto& stretch : stretches_) shelf().give(std::move(stretch.room));
  }

  asio::awaitable<bool> send() {
    using namespace asio::experimental::awaitable_operators;
    Stretch* now = &stretches_[0];
    Stretch* ahead = &stretches_[1];
    if (framing_ == Framing::one_frame) {
      // The header goes first, with the first stretch.
      std::size_t size = 0;
      for (const auto& piece : pieces_) size += piece.size();
      cutter_.next(*now, 1, kFirstStretch);
      now->parts.insert(now->parts.begin(), asio::const_buffer(head_.data(), frame_head(head_, size)));
    } else {
      socket_.text(true);
      cutter_.next(*now, 0, kFirstStretch);
    }
    bool first = true;
    std::size_t inflated = kSecondStretch;
    while (true) {
      cutter_.next(*ahead, 0, std::exchange(inflated, kRoom));
      // This one is written while the next one fills. Each runs until it
      // first waits before the other starts, and a write the socket takes
      // whole does not wait at all: the next one's blocks go to the pool
      // first.
      const auto [filled, written] =
          co_await (fill(pool_, *ahead) && write(*now, ahead->empty(), std::exchange(first, false)));
      if (!written || !filled) co_return false;
      if (ahead->empty()) co_return true;
      std::swap(now, ahead);
    }
  }

 private:
  // Writes the stretch, inflating its blocks here first when `inflate_here`
  // (the first stretch's).
  asio::awaitable<bool> write(const Stretch& stretch, bool last, bool inflate_here) {
    if (inflate_here) inflate(stretch.fills);
    if (framing_ == Framing::one_frame) co_return co_await write_straight(socket_, stretch.parts);
    auto [failed, written] =
        co_await socket_.async_write_some(last, stretch.parts, asio::as_tuple(asio::use_awaitable));
    co_return !failed;
  }

  WebSocket& socket_;
  async::BlockingPool& pool_;
  const std::vector<json::Piece>& pieces_;
  const Framing framing_;
  Cutter cutter_;
  std::array<Stretch, 2> stretches_;
  std::array<unsigned char, 10> head_{};
};

}  // namespace

asio::awaitable<bool> send_texts(WebSocket& socket, std::span<const std::string> texts, Framing framing) {
  if (framing == Framing::frames) {
    for (const auto& text : texts) {
      socket.text(true);
      auto [failed, written] =
          co_await socket.async_write(asio::buffer(text.data(), text.size()), asio::as_tuple(asio::use_awaitable));
      if (failed) co_return false;
    }
    co_return true;
  }
  std::vector<std::array<unsigned char, 10>> heads(texts.size());
  std::vector<asio::const_buffer> parts;
  parts.reserve(2 * texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    parts.emplace_back(heads[i].data(), frame_head(heads[i], texts[i].size()));
    parts.emplace_back(texts[i].data(), texts[i].size());
  }
  co_return co_await write_straight(socket, parts);
}

asio::awaitable<bool> send_pieces(WebSocket& socket, async::BlockingPool& pool, const std::vector<json::Piece>& pieces,
                                  Framing framing) {
  Sender sender(socket, pool, pieces, framing);
  co_return co_await sender.send();
}

}  // namespace corvane::host::server
