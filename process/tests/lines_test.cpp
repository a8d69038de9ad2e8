#include "corvane/process/lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corvane/process/process.hpp"

namespace corvane::process {
namespace {

using namespace std::chrono_literals;

// Everything a child writes, read with `read_some` as a poll loop would,
// each line told as its text or "<too long>".
// With `watched`, each line over the cap is told again at its end as what
// the watcher saw of it: "<passed N bytes: first ten>".
std::vector<std::string> lines_of(const std::string& script, std::size_t cap, bool watched = false) {
  auto child = Child::start(Command{.program = "sh", .args = {"-c", script}});
  EXPECT_TRUE(child) << child.error().message;
  std::vector<std::string> out;
  LineReader reader(child->output(), cap);
  std::string seen;
  if (watched) {
    reader.watch_passed_over([&](std::string_view piece, bool ended) {
      seen.append(piece);
      if (!ended) return;
      out.push_back("<passed " + std::to_string(seen.size()) + " bytes: " + seen.substr(0, 10) + ">");
      seen.clear();
    });
  }
  for (int rounds = 0; rounds < 10'000; ++rounds) {
    pollfd watched{reader.fd(), POLLIN, 0};
    if (::poll(&watched, 1, 5000) <= 0) break;
    const auto status = reader.read_some([&](LineReader::Line line) {
      out.push_back(line.too_long ? "<too long>" : std::string(line.text));
    });
    if (status != LineReader::Status::more) break;
  }
  return out;
}

TEST(LineReader, SplitsAChildsOutputIntoLinesUnderACap) {
  struct Case {
    std::string name;
    std::string script;
    std::size_t cap;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"lines, a carriage return and an empty line", R"(printf 'one\r\ntwo\n\nthree\n')", 10,
       {"one", "two", "", "three"}},
      {"a last line without a line feed", R"(printf 'one\nlast')", 10, {"one", "last"}},
      {"written in pieces", R"(printf 'o'; sleep 0.05; printf 'ne\ntw'; sleep 0.05; printf 'o\n')", 10,
       {"one", "two"}},
      {"a line exactly at the cap", R"(printf '0123456789\nok\n')", 10, {"0123456789", "ok"}},
      {"a line over the cap is passed over whole", R"(printf '0123456789X\nok\n')", 10, {"<too long>", "ok"}},
      {"a long line over many reads", R"(head -c 300000 /dev/zero | tr '\0' x; printf '\nafter\n')", 1000,
       {"<too long>", "after"}},
      {"a long unended line", R"(head -c 300000 /dev/zero | tr '\0' x)", 1000, {"<too long>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.script, c.cap), c.expected) << c.name;
}

// A watcher sees every byte of a line over the cap, whether it came in one
// read or many and whether a line feed or the end of the stream ended it.
TEST(LineReader, AWatcherSeesWhatIsPassedOver) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"in one read", R"(printf 'short\n0123456789ABC\nok\n')",
       {"short", "<passed 13 bytes: 0123456789>", "<too long>", "ok"}},
      {"over many reads", R"(printf abc; head -c 300000 /dev/zero | tr '\0' x; printf '\nafter\n')",
       {"<too long>", "<passed 300003 bytes: abcxxxxxxx>", "after"}},
      {"ended by the stream", R"(printf abc; head -c 300000 /dev/zero | tr '\0' x)",
       {"<too long>", "<passed 300003 bytes: abcxxxxxxx>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.script, 10, true), c.expected) << c.name;
}

TEST(LineReader, NextWaitsForAWholeLineUntilItsDeadline) {
  auto child = Child::start(Command{.program = "sh",
                                    .args = {"-c", R"(printf 'first\npart'; sleep 0.3; printf 'ial\n'; sleep 5)"}});
  ASSERT_TRUE(child);
  LineReader reader(child->output(), 100);
  EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 5s), "first");
  EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 50ms), std::unexpected(LineReader::Status::timed_out));
  EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 5s), "partial");
  child->kill();
  EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 5s), std::unexpected(LineReader::Status::ended));
}

TEST(LineReader, WritingToAReaderThatLeftIsRefusedQuietly) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_TRUE(write_all(ends[1], "hello\n"));
  ::close(ends[0]);
  // Without the guard this write would raise SIGPIPE and end the test program.
  EXPECT_FALSE(write_all(ends[1], "nobody reads this\n"));
  ::close(ends[1]);
}

}  // namespace
}  // namespace corvane::process
