// `Greeting`: the welcome a canvas client is greeted with: this computer's
// facts (its bridges probed, the runtimes they can start, live mode), the
// host core's welcome for the client's cursor, and what is done ahead of it
// without the host lock (log replays, snapshot texts, founders, dismissals).
//
// One per hub, made with it and living as long as it (`Hub::greeting`); not
// copyable. Safe on any thread; what greetings do ahead takes turns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/async/mutex.hpp"
#include "corvane/host_core/welcome.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/message.hpp"

namespace corvane::host {

class Hub;

class Greeting {
 public:
  // A welcome, and the number of the first broadcast message whose change it
  // does not hold (see `Broadcast::sent`).
  struct Greeted {
    protocol::server::KeptWelcome welcome;
    std::uint64_t told = 0;
  };

  // `hub` owns the service and outlives it.
  explicit Greeting(Hub& hub) : hub_(hub) {}
  Greeting(const Greeting&) = delete;
  Greeting& operator=(const Greeting&) = delete;

  // The welcome for a client that saw `after` of `log`: this computer's
  // facts (`look_around`) gathered while the host core's welcome is read
  // (`read`), and told in it (`tell`).
  boost::asio::awaitable<Greeted> welcome(std::optional<std::int64_t> after, std::optional<protocol::LogId> log,
                                          std::function<void(std::uint64_t)> read_told = {});

  // This computer's facts but live mode, which is read with the welcome:
  // its bridges looked at once, on the blocking pool, outside the host lock,
  // the runtimes they can start, the spawn ledger's runtimes and whether
  // this host is signed in.
  boost::asio::awaitable<host_core::ShellFacts> look_around();

  // The host core's welcome for a client that saw `after` of `log`, with
  // live mode alone of this computer's facts: what the host core would do
  // for it with the lock held is done first, off it (`prepare`), then the
  // welcome is read under the lock. `read_told`, when given, is called in
  // the host-lock turn that reads the welcome, with its `told`.
  boost::asio::awaitable<Greeted> read(std::optional<std::int64_t> after, std::optional<protocol::LogId> log,
                                       std::function<void(std::uint64_t)> read_told = {});

  // Tells `facts`, from `look_around`, in the welcome `greeted`.
  static void tell(Greeted& greeted, host_core::ShellFacts facts);

  // Does ahead of greeting a client that saw `after` of `log`, without the
  // host lock, what the greeting would do with it held, and hands it to the
  // stores: the replays of the log a catch-up needs (a store opened since
  // the client left has noted nothing older than its opening), read on the
  // blocking pool, after which the greeting is told from the stores' notes,
  // and the snapshot texts of the stores that keep none (the first greeting
  // after a start, or after a project changed), written there from copies of
  // their states, and the founders of the projects whose stores do not know
  // them yet (the first greeting after a start). Greetings take turns at it,
  // so clients that come back together (after a restart) do each once.
  boost::asio::awaitable<void> prepare(std::optional<std::int64_t> after, std::optional<protocol::LogId> log);

  // The suggestions dismissed in the data directory's log, read on the
  // blocking pool; none, with a warning, when they cannot be read.
  boost::asio::awaitable<std::vector<std::string>> dismissed_off_the_log();

 private:
  Hub& hub_;
  // What is done ahead of greetings takes turns under it.
  async::Mutex preparing_;
};

}  // namespace corvane::host
