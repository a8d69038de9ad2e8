/*
 * Puts address parsing, the dial and the exchange of messages through real loopback sockets, each
 * case driving the client's coroutines on an io_context of its own. Plain exchanges go through a
 * scripted peer and a helper that runs one coroutine to its end and hands back its result. The
 * deadline cases replace the dial's sleep, and one of them the look-up too, so that the test
 * decides when time runs out and no case has to wait for it. They log each step into a shared list
 * whose order is what gets checked. The TLS cases share a fixture that makes an authority and
 * points OpenSSL at it through the environment.
 */
#include "corvane/websocket/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "../../http/tests/test_authority.hpp"
#include "../src/dial.hpp"
#include "peer.hpp"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::WebSocketPeer;

// Runs `work` on a loop of its own until it ends.
template <class T>
T run(std::function<boost::asio::awaitable<T>()> work) {
  // The closures handed in are coroutines that reach their captures through the closure object, so
  // `work` has to live until the loop is done; as a parameter of this function it does. The loop
  // returns once no work is left, so the future is ready by then, and `get` rethrows whatever the
  // coroutine threw.
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, work(), boost::asio::use_future);
  loop.run();
  return done.get();
}

// Only the address is filled in, so the request's other defaults stand, among them the dial time
// of 30 seconds that a later test expects to see asked for.
Request to(const WebSocketPeer& peer, std::string scheme = "ws", std::string path = "/ws") {
  auto address = address_of(scheme + "://" + peer.authority() + path);
  EXPECT_TRUE(address);
  return Request{.address = *address};
}

// One line holds every field, in the order security, host, port, host header, target, so a
// mismatch shows the whole address at once.
std::string describe(const std::optional<Address>& address) {
  if (!address) return "none";
  return (address->secure ? "secure " : "plain ") + address->host + " " + address->port + " " + address->host_header +
         " " + address->target;
}

TEST(Address, WhatIsDialled) {
  struct Case {
    const char* url;
    const char* dialled;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4517/ws", "plain 127.0.0.1 4517 127.0.0.1:4517 /ws"},
      {"wss://cloud.example/ws", "secure cloud.example 443 cloud.example /ws"},
      {"ws://host.example/base/ws?x=1", "plain host.example 80 host.example /base/ws?x=1"},
      {"ws://[::1]:9", "plain ::1 9 [::1]:9 /"},
      {"http://host.example/ws", "none"},
      {"wss:///ws", "none"},
      {"host.example", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(address_of(c.url)), c.dialled) << c.url;
}

TEST(Address, WhatNamesThisComputer) {
  for (const char* host : {"localhost", "LocalHost", "[::1]", "127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback(host)) << host;
  }
  for (const char* host : {"cloud.example", "localhost.example", "a.localhost", "128.0.0.1", "10.0.0.1", "::2", ""}) {
    EXPECT_FALSE(is_loopback(host)) << host;
  }
  EXPECT_TRUE(header_value("Bearer a\tb"));
  for (const char* text : {"a\nb", "a\rb", "a\x7f"}) EXPECT_FALSE(header_value(text)) << text;
}

TEST(Dial, TheUpgradeCarriesTheHeadersAndMessagesGoBothWays) {
  // Declared before the peer, whose script refers to it, so it is destroyed after the peer.
  std::promise<std::string> seen;
  WebSocketPeer peer([&](Peer& side) {
    seen.set_value(side.target() + " " + side.header("authorization") + " " + side.header("user-agent"));
    auto heard = side.listen();
    side.say("echo " + heard.value_or("nothing"));
    side.say("raw", true);
    side.close();
  });
  auto request = to(peer);
  request.headers = {{"authorization", "Bearer s3cret"}};
  request.user_agent = "corvane-test";
  const auto told = run<std::vector<std::string>>([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    auto dialled = co_await dial(request);
    if (!dialled) co_return std::vector<std::string>{"dial failed: " + dialled.error().text};
    auto& line = **dialled;
    std::vector<std::string> told;
    if (auto failed = co_await line.send("hello")) told.push_back("send failed: " + *failed);
    // Three reads match the peer's three acts. The number is the value of `Heard::Kind`: 0 for
    // text, 1 for binary, 2 for closed; a close carries no text, hence the bare "2 " at the end.
    for (int i = 0; i < 3; ++i) {
      auto heard = co_await line.hear();
      told.push_back(std::to_string(static_cast<int>(heard.kind)) + " " + heard.text);
    }
    co_return told;
  });
  EXPECT_EQ(seen.get_future().get(), "/ws Bearer s3cret corvane-test");
  EXPECT_EQ(told, (std::vector<std::string>{"0 echo hello", "1 raw", "2 "}));
}

TEST(Dial, ATurnedAwayUpgradeSaysItsStatus) {
  WebSocketPeer peer([](Peer&) {}, [](const Peer&) { return 401; });
  const auto dialled = run<DialError>([&]() -> boost::asio::awaitable<DialError> {
    auto dialled = co_await dial(to(peer));
    // A dial that succeeds gives an empty error, which differs from the expected one, so an
    // unexpected success fails the test too.
    co_return dialled ? DialError{} : dialled.error();
  });
  EXPECT_EQ(dialled, (DialError{"the host answered 401 Unauthorized", 401}));
}

TEST(Dial, AHeaderValueThatWouldEndTheHeaderIsNeverSent) {
  WebSocketPeer peer([](Peer&) {});
  auto request = to(peer);
  request.headers = {{"authorization", "Bearer a\r\nx-evil: 1"}};
  const auto dialled = run<DialError>([&]() -> boost::asio::awaitable<DialError> {
    auto dialled = co_await dial(request);
    co_return dialled ? DialError{} : dialled.error();
  });
  EXPECT_EQ(dialled.text, "the authorization header is not a header value");
  // The headers are checked before the race of steps and deadline starts, so not even a look-up
  // happens, let alone a connection. The error names the header but leaves its value out.
  EXPECT_EQ(peer.connections(), 0);
}

TEST(Dial, AReadGivesWayToATimer) {
  WebSocketPeer peer([](Peer& side) { (void)side.listen(); });
  const auto heard = run<std::string>([&]() -> boost::asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The temporary request lives until this whole expression ends, which covers the time the dial
    // holds a reference to it.
    auto dialled = co_await dial(to(peer));
    if (!dialled) co_return "dial failed";
    // The peer never says a thing, so only the timer can end the race; the
    // test set its end in the past. The race itself waits for the read to end.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::time_point{});
    // Starts as something a cancelled read cannot give: if the read never wrote its result, the
    // kind would still be text and the test would say "not cancelled".
    Heard read{Heard::Kind::text, "unread"};
    auto hear = [&]() -> boost::asio::awaitable<void> { read = co_await (*dialled)->hear(); };
    auto raced = co_await (hear() || timer.async_wait(boost::asio::use_awaitable));
    co_return std::string(raced.index() == 1 ? "the timer" : "a message") + ", the read " +
        (read.kind == Heard::Kind::failed ? "cancelled" : "not cancelled");
  });
  EXPECT_EQ(heard, "the timer, the read cancelled");
}

// The dial's time, ended by the test: its sleep ends once `end` is called,
// whether or not it has begun by then.
struct TestTime {
  // A timer set to the end of time never expires by itself, so a wait on it ends only by
  // cancellation, either from `end` or from the dial's race.
  explicit TestTime(boost::asio::io_context& loop) : up(loop, boost::asio::steady_timer::time_point::max()) {}
  void end() {
    // Cancelling wakes only the waits already pending. The flag serves a sleep that begins later,
    // which would otherwise wait forever.
    ended = true;
    up.cancel();
  }
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep() {
    // The function holds a pointer to this object, so the object must outlive each request that
    // carries it. The wait takes its error as a value, so a cancelled sleep ends normally instead
    // of throwing.
    return [this](std::chrono::steady_clock::duration duration) -> boost::asio::awaitable<void> {
      asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
      if (!ended) co_await up.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
  }
  boost::asio::steady_timer up;
  bool ended = false;
  std::vector<long> asked;  // the sleeps asked for, in seconds
};

TEST(Dial, OneTimeBoundsTheWholeDialWhereverItStands) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  enum class Stage { lookup, tls, upgrade };
  struct Case {
    Stage stage;
    const char* told;  // what happened, in order
  };
  // In the look-up case the dial's end comes before the look-up's, which shows that the dial does
  // not wait for a look-up that is still under way.
  const Case cases[] = {
      {Stage::lookup, "the look-up began; the dial: The socket was closed due to a timeout; the look-up ended"},
      {Stage::tls, "the peer heard a TLS hello; the dial: The socket was closed due to a timeout; the line closed"},
      {Stage::upgrade,
       "the peer heard GET /ws HTTP/1.1; the dial: The socket was closed due to a timeout; the line closed"},
  };
  for (const auto& c : cases) {
    asio::io_context loop;
    TestTime time(loop);
    // Let go by the test once the dial has ended: the look-up then ends, and
    // the peer keeps its line. Should the dial not end, it gives up after a
    // while, so that the case fails rather than hangs.
    asio::steady_timer guard(loop, 30s);
    // A peer that takes the connection and never answers: it ends the dial's
    // time once it has heard the dial's first words.
    tcp::acceptor silent(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Kept outside the accepting coroutine because the dialling one reads from it afterwards, to
    // see whether the line was closed.
    tcp::socket held(loop);
    std::vector<std::string> told;
    const bool secure = c.stage == Stage::tls;
    Request request{.address = *address_of(std::string(secure ? "wss" : "ws") + "://127.0.0.1:" +
                                           std::to_string(silent.local_endpoint().port()) + "/ws")};
    // Differs from the default of 30, so the 7 recorded below can only come from this request. No
    // real seconds pass, since the test ends the sleep itself.
    request.dial_time = 7s;
    request.sleep = time.sleep();
    detail::Lookup lookup = detail::system_lookup;
    if (c.stage == Stage::lookup) {
      lookup = [&](std::string host, std::string port) -> asio::awaitable<detail::Looked> {
        told.push_back("the look-up began");
        // Only schedules the dial's wake-up; this coroutine runs on to its wait on the guard
        // first. The guard's wait is therefore already pending when the ended dial cancels it.
        time.end();
        co_await guard.async_wait(asio::as_tuple(asio::use_awaitable));
        told.push_back("the look-up ended");
        // The dial is over by now. The answer goes to the state shared with the look-up's
        // completion handler, which keeps it alive, and nobody reads it.
        co_return co_await detail::system_lookup(std::move(host), std::move(port));
      };
    } else {
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            auto [unaccepted] = co_await silent.async_accept(held, asio::as_tuple(asio::use_awaitable));
            if (unaccepted) co_return;
            std::string words;
            if (secure) {
              // One byte is enough: a TLS handshake record starts with 0x16. The rest of the hello
              // stays unread in the socket and is drained later, before the line's end shows.
              words.resize(1);
              auto [failed, read] = co_await asio::async_read(held, asio::buffer(words),
                                                              asio::as_tuple(asio::use_awaitable));
              told.push_back(!failed && words[0] == 0x16 ? "the peer heard a TLS hello" : "the peer heard no hello");
            } else {
              // The blank line ends the upgrade's headers, so the dial has sent its request and
              // now waits for an answer. Only the first line goes into the story, here "GET /ws
              // HTTP/1.1".
              auto [failed, read] = co_await asio::async_read_until(held, asio::dynamic_buffer(words), "\r\n\r\n",
                                                                    asio::as_tuple(asio::use_awaitable));
              told.push_back(failed ? "the peer heard no upgrade" : "the peer heard " + words.substr(0, words.find("\r\n")));
            }
            // Comes after the log entry, so the story keeps its order, and runs even when the read
            // failed, so the dial still ends.
            time.end();
            // An error here means the wait was cancelled because the dial had ended, and the
            // socket stays open for the check that follows. No error means the full 30 seconds
            // went by, and closing the socket then frees a dial that is stuck.
            auto [let_go] = co_await guard.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!let_go) held.close();
          },
          asio::detached);
    }
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto dialled = co_await detail::dial(request, lookup);
          told.push_back("the dial: " + (dialled ? std::string("made") : dialled.error().text));
          guard.cancel();
          if (c.stage == Stage::lookup) co_return;
          // The failed dial leaves no connection behind; the bound only
          // matters when it does.
          std::string rest;  // what remains of its words, then the line's end
          asio::steady_timer bound(loop, 30s);
          // The read has no size to reach, so it ends only on an error, and end of file means the
          // dial closed its socket. Whichever side ends first cancels the other, so a closed line
          // does not leave the loop waiting for the bound.
          auto raced = co_await (asio::async_read(held, asio::dynamic_buffer(rest), asio::as_tuple(asio::use_awaitable)) ||
                                 bound.async_wait(asio::as_tuple(asio::use_awaitable)));
          // The index is checked first because the read's result exists only if the read won; its
          // first element is the error code.
          told.push_back(raced.index() == 0 && std::get<0>(std::get<0>(raced)) == asio::error::eof ? "the line closed"
                                                                                                   : "the line stayed");
        },
        asio::detached);
    // Returns only when every coroutine has ended, the left-over look-up included, so none of them
    // outlives the locals it refers to.
    loop.run();
    std::string story;
    for (const auto& step : told) story += (story.empty() ? "" : "; ") + step;
    EXPECT_EQ(story, c.told) << static_cast<int>(c.stage);
    // A dial that timed its steps one by one would have asked for several sleeps.
    EXPECT_EQ(time.asked, std::vector<long>{7}) << "one sleep of the dial's time, from its start";
  }
}

TEST(Dial, ADialAnsweredInTimeKeepsItsLine) {
  WebSocketPeer peer([](Peer& side) { side.say("in time"); });
  boost::asio::io_context loop;
  TestTime time(loop);
  auto request = to(peer);
  // Nothing calls `end` in this test, so the sleep finishes only when the settled steps cancel it.
  // The deadline then still calls `expire`, which returns at once because the outcome is already
  // set.
  request.sleep = time.sleep();
  auto done = boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<std::string> {
        auto dialled = co_await dial(request);
        if (!dialled) co_return "dial failed: " + dialled.error().text;
        // The dial's sleep was cancelled and ended as it was; that drops nothing.
        auto heard = co_await (*dialled)->hear();
        co_return heard.text;
      },
      boost::asio::use_future);
  loop.run();
  EXPECT_EQ(done.get(), "in time");
  EXPECT_EQ(time.asked, std::vector<long>{30});
}

class Secure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's directory.
    directory_ = std::filesystem::temp_directory_path() / ("websocket-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    authority_ = std::make_unique<http::testing::TestAuthority>(directory_ / "authority.pem");
    tls_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(tls_->native_handle(), authority_->server_certificate());
    SSL_CTX_use_PrivateKey(tls_->native_handle(), authority_->server_key());
  }
  // The variable belongs to the whole process, so it would otherwise reach later tests and name a
  // file that is removed here.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(directory_);
  }

  std::string talk(const WebSocketPeer& peer, const std::string& host) {
    auto address = address_of("wss://" + host + ":" + std::to_string(peer.port()) + "/ws");
    // The request is moved into the closure, which `run` keeps until the loop ends, so the dial's
    // reference to it stays valid.
    return run<std::string>([request = Request{.address = *address}]() -> boost::asio::awaitable<std::string> {
      auto dialled = co_await dial(request);
      if (!dialled) co_return "failed";
      auto heard = co_await (*dialled)->hear();
      co_return heard.text;
    });
  }

  std::filesystem::path directory_;
  std::unique_ptr<http::testing::TestAuthority> authority_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

TEST_F(Secure, OnlyAnAuthorityTheSystemTrustsCounts) {
  WebSocketPeer peer([](Peer& side) { side.say("over tls"); }, {}, tls_);
  // Must come before the variable is set. Each dial makes its own TLS context and looks up the
  // default places anew, so the same process can be refused here and accepted below.
  EXPECT_EQ(talk(peer, "127.0.0.1"), "failed") << "an authority nobody trusts";
  ::setenv("SSL_CERT_FILE", (directory_ / "authority.pem").c_str(), 1);
  EXPECT_EQ(talk(peer, "127.0.0.1"), "over tls");
  // A name rather than an address, so this dial also sends the server name, and the certificate is
  // checked against "localhost" instead of the IP address.
  EXPECT_EQ(talk(peer, "localhost"), "over tls");
}

}  // namespace
}  // namespace corvane::websocket
