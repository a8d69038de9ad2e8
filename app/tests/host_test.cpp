#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/app/host.hpp"
#include "corvane/host/hub.hpp"
#include "corvane/host/hub/projects.hpp"
#include "corvane/log/log.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

// The whole answer to a bodiless request on the loopback port; empty when
// the port takes no connection.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& path) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const auto request = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nconnection: close\r\n\r\n";
    (void)::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(socket, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  }
  ::close(socket);
  return answer;
}

// The answer's status line to a GET of `path`; empty when the port takes no
// connection.
std::string get(std::uint16_t port, const std::string& path) {
  const auto answer = exchange(port, "GET", path);
  return answer.substr(0, answer.find("\r\n"));
}

struct HostDesk {
  testing::ScratchDir dir;
  testing::Setting home{"HOME", (dir.path() / "home").string()};
  testing::Setting home_dir{"CORVANE_HOME_DIR", (dir.path() / "home").string()};
  testing::Setting data{"CORVANE_DATA_DIR", (dir.path() / "data").string()};
  // Neither moves the desktop program's host off its listener.
  testing::Setting bind{"CORVANE_BIND", "127.0.0.1:1"};
  testing::Setting url{"CORVANE_HOST_URL", "http://elsewhere.invalid"};
  testing::Setting web{"CORVANE_WEB_DIR", std::nullopt};
  // Held so that `take_a_port` never takes the port people's hosts use.
  host::Listener taken = host::take_a_port(0).value();
  std::uint16_t taken_port = taken.address().value().port;

  std::expected<std::unique_ptr<host::InProcessHost>, host::Failure> start(host::HostParts parts = {}) {
    auto listener = host::take_a_port(taken_port);
    if (!listener) return std::unexpected(listener.error());
    return host::InProcessHost::start(std::move(*listener), std::move(parts));
  }
};

TEST(TakingAPort, ThePreferredPortOrElseAnyFreeLoopbackPort) {
  auto held = host::take_a_port(0);
  ASSERT_TRUE(held);
  const auto port = held->address()->port;
  auto other = host::take_a_port(port);
  ASSERT_TRUE(other) << other.error().chain();
  EXPECT_NE(other->address()->port, port);
  EXPECT_EQ(other->address()->address, "127.0.0.1");
}

TEST(InProcessHost, ServesOnItsListenerUntilStoppedAndLivesOnUntilEnded) {
  HostDesk desk;
  auto host = desk.start();
  ASSERT_TRUE(host) << host.error().chain();
  const auto& running = (*host)->running();
  const auto port = running.address.port;
  EXPECT_NE(port, desk.taken_port);
  EXPECT_EQ(running.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(running.hub->config.bind, running.address);
  EXPECT_EQ(running.hub->config.host_url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(running.hub->config.data_dir, desk.dir.path() / "data");
  EXPECT_EQ(get(port, "/healthz"), "HTTP/1.1 200 OK");

  (*host)->stop();
  ASSERT_TRUE(testing::eventually([&] { return get(port, "/healthz").empty(); })) << "still serving";
  // The hub and the runtime live on: the menu can still be read.
  auto records = running.runtime->run<std::vector<protocol::Project>>(
      [hub = running.hub] { return hub->projects().records(); }, std::chrono::seconds(10));
  EXPECT_TRUE(records);
  EXPECT_EQ((*host)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down);
}

// The interrupt stops the host gracefully and leaves the program running, and
// so does every later one: one that comes while the host winds down, and one
// once it has stopped. None may find the signal's default disposition, which
// ends the process (this one, here).
TEST(InProcessHost, InterruptsStopTheHostAndNeverTheProgram) {
  testing::CapturedLog log;
  log::configure("info,corvane_app=debug");
  HostDesk desk;
  auto host = desk.start();
  ASSERT_TRUE(host) << host.error().chain();
  const auto port = (*host)->running().address.port;
  const auto logged = [&](const std::string& line) { return log.text().find(line) != std::string::npos; };
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(testing::eventually([&] { return logged("shutting down"); })) << log.text();
  ASSERT_EQ(::raise(SIGINT), 0);  // while the host winds down
  ASSERT_TRUE(testing::eventually([&] { return get(port, "/healthz").empty(); })) << "still serving";
  ASSERT_EQ(::raise(SIGINT), 0);  // once it has stopped
  const auto dropped = [&] {
    const auto text = log.text();
    std::size_t count = 0;
    for (auto at = text.find("the interrupt changes nothing"); at != std::string::npos;
         at = text.find("the interrupt changes nothing", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(testing::eventually([&] { return dropped() == 2; })) << log.text();
  EXPECT_TRUE(logged("the interrupt stops the host; interrupts change nothing from now on")) << log.text();
  EXPECT_EQ((*host)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down);
}

// The program is told when its host stops serving while it runs on (an
// interrupt stops it), once, and not when its own end stops it.
TEST(InProcessHost, TellsOfAStopThatItsEndDidNotAskFor) {
  struct Case {
    std::string name;
    bool interrupted;
    int told;
  };
  for (const auto& c : {Case{"an interrupt, then the end", true, 1}, Case{"the end alone", false, 0}}) {
    HostDesk desk;
    auto told = std::make_shared<std::atomic<int>>(0);
    auto host = desk.start(host::HostParts{.stopped = [told] { ++*told; }});
    ASSERT_TRUE(host) << host.error().chain();
    const auto port = (*host)->running().address.port;
    if (c.interrupted) {
      ASSERT_EQ(::raise(SIGINT), 0);
      ASSERT_TRUE(testing::eventually([&] { return told->load() > 0; })) << c.name;
      EXPECT_TRUE(get(port, "/healthz").empty()) << c.name << ": told once it no longer serves";
    }
    EXPECT_EQ((*host)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down) << c.name;
    EXPECT_EQ(told->load(), c.told) << c.name;
  }
}

// The page without a web client is the program's to make, anew for each
// answer, so that it says what holds when it is asked.
TEST(InProcessHost, WithoutAWebClientThePageIsMadeForEachAnswer) {
  HostDesk desk;
  auto made = std::make_shared<std::atomic<int>>(0);
  auto host = desk.start(host::HostParts{
      .no_web_client_page = [made] { return "<title>page " + std::to_string(++*made) + "</title>"; }});
  ASSERT_TRUE(host) << host.error().chain();
  const auto port = (*host)->running().address.port;
  EXPECT_NE(exchange(port, "GET", "/").find("<title>page 1</title>"), std::string::npos);
  EXPECT_NE(exchange(port, "GET", "/p/prj_abc").find("<title>page 2</title>"), std::string::npos);
  EXPECT_EQ((*host)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down);
}

// The desktop program takes no --web-dir: without a web client its window's
// every page (the host's root, a folder's project) says how to give it one.
TEST(InProcessHost, WithoutAWebClientItsPagesSayHowToGiveOne) {
  HostDesk desk;
  auto host = desk.start();
  ASSERT_TRUE(host) << host.error().chain();
  const auto port = (*host)->running().address.port;
  struct Case {
    std::string method;
    std::string path;
    std::string status;
    bool page;
  };
  const std::vector<Case> cases{
      {"GET", "/", "HTTP/1.1 200 OK", true},
      {"GET", "/p/prj_abc", "HTTP/1.1 404 Not Found", true},
      {"GET", "/favicon.ico", "HTTP/1.1 404 Not Found", true},
      {"POST", "/p/prj_abc", "HTTP/1.1 404 Not Found", false},
  };
  for (const auto& c : cases) {
    const auto answer = exchange(port, c.method, c.path);
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.method << " " << c.path << ": " << answer;
    const auto head = answer.substr(0, body_at);
    const auto body = answer.substr(body_at + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.status) << c.method << " " << c.path;
    if (c.page) {
      EXPECT_NE(head.find("content-type: text/html; charset=utf-8"), std::string::npos) << c.path << ": " << head;
      EXPECT_NE(body.find("<title>Corvane: no web client</title>"), std::string::npos) << c.path << ": " << body;
      EXPECT_NE(body.find("CORVANE_WEB_DIR=DIR"), std::string::npos) << c.path << ": " << body;
      EXPECT_EQ(body.find("--web-dir"), std::string::npos) << c.path << ": " << body;
    } else {
      EXPECT_EQ(body, "") << c.method << " " << c.path;
    }
  }
  EXPECT_EQ((*host)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down);
}

// A job of the program's own left to finish alone at its end holds the hub
// through the app state: the host, once it has stopped serving, waits for it
// only briefly, and within a bound too short for even that it still counts
// as having stopped serving.
TEST(InProcessHost, WhatStillHoldsTheHubKeepsItsEndBrief) {
  using Ended = host::InProcessHost::Ended;
  struct Case {
    std::chrono::milliseconds bound;
    Ended ended;
  };
  for (const auto& c : {Case{std::chrono::seconds(3), Ended::wound_down}, Case{std::chrono::milliseconds(50),
                                                                              Ended::served_out}}) {
    HostDesk desk;
    auto host = desk.start();
    ASSERT_TRUE(host) << host.error().chain();
    const auto port = (*host)->running().address.port;
    const auto held = (*host)->running().hub;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ((*host)->end(c.bound), c.ended) << c.bound.count() << " ms";
    EXPECT_LT(std::chrono::steady_clock::now() - began, host::kWindDownGrace + std::chrono::seconds(1))
        << c.bound.count() << " ms";
    EXPECT_EQ(get(port, "/healthz"), "") << "still serving";
    EXPECT_GT(held.use_count(), 0);
  }
}

TEST(InProcessHost, AnotherHostOnTheDataDirectoryRefusesTheStart) {
  HostDesk desk;
  auto first = desk.start();
  ASSERT_TRUE(first) << first.error().chain();
  auto second = desk.start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), "another host is serving " + (desk.dir.path() / "data").string() +
                                        "; stop it first, or give this one another data directory");
  EXPECT_EQ((*first)->end(std::chrono::seconds(10)), host::InProcessHost::Ended::wound_down);
}

// The desktop program's host makes the start's checks of `corvane serve`: a
// blob folder it cannot add to stops the start with the same sentence,
// where it used to serve and refuse every upload.
TEST(InProcessHost, ABlobFolderItCannotWriteRefusesTheStart) {
  HostDesk desk;
  const auto data = desk.dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    std::ofstream blobs(data / "blobs");
    blobs << "not a folder";
  }
  auto host = desk.start();
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().chain(), "the data directory " + data.string() + " cannot be written: blobs: Not a directory");
}

}  // namespace
}  // namespace corvane::app
