/*
 * Runs pump and LineSink over real pipes: pump turns the lines of a descriptor into calls on a
 * Connection, and LineSink writes whole lines from several threads. In each test a second thread
 * works the other end, since a pipe holds a limited amount and one thread doing both could block
 * on itself. The reading side finishes only when the write end is closed, so every test closes it
 * before it waits for the reader.
 */
#include "corvane/jsonrpc/stdio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::jsonrpc {
namespace {

// Owns both ends and closes them on destruction. -1 marks an end that is already closed; a test
// that closes one by hand must set it to -1, or the destructor would close a number that may
// belong to another file by then.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    close_write();
  }
  // May be called again after a test has closed the end: the second call finds -1 and does
  // nothing.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

TEST(Stdio, PumpsLinesIntoAConnectionAndClosesItAtTheEnd) {
  Pipe in;
  std::vector<std::string> sent;
  std::vector<std::string> methods;
  Connection connection([&](std::string text) { sent.push_back(std::move(text)); },
                        Connection::Handlers{.notification = [&](Notification n) { methods.push_back(n.method); }});
  std::optional<Outcome> open;
  // Nothing ever answers this request, so its handler runs only when the connection is closed at
  // the end of input, with the reason given to pump. Its text is also the first entry of `sent`.
  connection.request("initialize", std::nullopt, [&](Outcome o) { open = std::move(o); });

  std::thread writer([&] {
    const std::string text = std::string(R"({"jsonrpc":"2.0","method":"one"})") + "\r\n" +
                             std::string(200, 'x') + "\n" +  // over the cap: passed over, answered
                             R"({"jsonrpc":"2.0","method":"two"})" + "\n" +
                             R"({"jsonrpc":"2.0","method":"three"})";  // the last line, without a line feed
    for (char c : text) {  // a byte at a time: lines cross every read
      if (::write(in.write, &c, 1) != 1) return;
    }
    in.close_write();
  });
  const auto status = pump(in.read, connection, "the peer went away", 64);
  writer.join();
  EXPECT_EQ(status, process::LineReader::Status::ended);
  EXPECT_EQ(methods, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(sent.size(), 2u);  // the request, and the answer to the long line
  // The long line is 200 times "x" and has no id to find, so it is answered with a null id.
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"the line is longer than 64 bytes"}})");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->error().text(), "the peer went away");
  EXPECT_TRUE(connection.closed());
}

// A request too long to read is answered under its own id, wherever in the
// line the id stands, once the line has passed; the lines after it are read.
TEST(Stdio, ALongRequestIsAnsweredUnderItsId) {
  Pipe in;
  std::vector<std::string> sent;
  std::vector<std::string> methods;
  Connection connection([&](std::string text) { sent.push_back(std::move(text)); },
                        Connection::Handlers{.notification = [&](Notification n) { methods.push_back(n.method); }});
  std::thread writer([&] {
    // The id stands after 100000 bytes of text while the cap is 1024, so it is found only if the
    // line is still scanned beyond the cap.
    const std::string text = R"({"method":"tools/call","params":{"text":")" + std::string(100000, 'x') +
                             R"("},"jsonrpc":"2.0","id":41})" + "\n" + R"({"jsonrpc":"2.0","method":"after"})" + "\n";
    (void)process::write_all(in.write, text);
    in.close_write();
  });
  pump(in.read, connection, "the peer went away", 1024);
  writer.join();
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"jsonrpc":"2.0","id":41,"error":{"code":-32700,"message":"the line is longer than 1024 bytes"}})"}));
  EXPECT_EQ(methods, (std::vector<std::string>{"after"}));
}

TEST(Stdio, LinesFromSeveralThreadsNeverInterleave) {
  Pipe pipe;
  LineSink sink(pipe.write);
  constexpr int threads = 4, lines = 100;
  std::string read_all;
  // Has to read while the writers run: 400 lines of 9001 bytes are about 3.6 MB, far more than a
  // pipe holds, and the writers would otherwise block for good.
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(pipe.read, buffer, sizeof buffer);
      if (got <= 0) return;
      read_all.append(buffer, static_cast<std::size_t>(got));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // Lines longer than the pipe's atomic write size.
    writers.emplace_back([&sink, t] {
      for (int i = 0; i < lines; ++i) EXPECT_TRUE(sink(std::string(9000, static_cast<char>('a' + t))));
    });
  }
  for (auto& w : writers) w.join();
  // Comes after the writers are joined, so no line is cut off, and before the reader is joined,
  // whose loop ends only at end of input.
  pipe.close_write();
  reader.join();
  // Each thread repeats one letter, so whole lines give just four different strings; a line mixed
  // from two threads would add another.
  std::set<std::string> seen;
  std::size_t count = 0;
  for (std::size_t at = 0; at < read_all.size();) {
    const std::size_t end = read_all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    seen.insert(read_all.substr(at, end - at));
    ++count;
    at = end + 1;
  }
  EXPECT_EQ(count, std::size_t{threads * lines});
  EXPECT_EQ(seen.size(), std::size_t{threads});  // each line is one thread's alone

  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_FALSE(sink("after the reader left"));
  EXPECT_TRUE(sink.broken());
}

}  // namespace
}  // namespace corvane::jsonrpc
