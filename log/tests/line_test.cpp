/*
 * Checks escaped on its own against a table, then the whole formatter with payloads that carry
 * line breaks and terminal sequences. The formatter is given a hand-made message, with no logger
 * or sink between, so the compared text is exactly what it wrote. The time changes from run to
 * run, so only its shape is checked, and everything after it is compared in full.
 */
#include "corvane/log/line.hpp"

#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

namespace corvane::log {
namespace {

// One message as standard error's formatter writes it.
std::string line_of(std::string_view target, std::string_view payload) {
  // Each message is built at warn, which is why the expected lines carry the label "warning".
  const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), spdlog::level::warn,
                                     spdlog::string_view_t(payload.data(), payload.size()));
  spdlog::memory_buf_t out;
  line_formatter()->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLine, EscapesEveryControlCharacterAndNothingElse) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the case that begins with NUL needs its length of
    // 4 to be kept.
    std::string text;
    std::string written;
  } cases[] = {
      {"a sentence", "the sign-in did not finish err=the router said no",
       "the sign-in did not finish err=the router said no"},
      {"line ends", "a\r\nb\nc\rd", "a\\r\\nb\\nc\\rd"},
      {"a tab", "a\tb", "a\\tb"},
      {"an escape sequence", "red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
      {"NUL and the other controls", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"the last printable bytes", " ~", " ~"},
      {"backslashes as they are", "C:\\x1b\\n", "C:\\x1b\\n"},
      {"text of other scripts", "Lend this folder to Ünïcode 项目…", "Lend this folder to Ünïcode 项目…"},
      {"bytes that are no UTF-8", "\xff\xfe\x80", "\xff\xfe\x80"},
  };
  // The backslash case shows that escaping cannot be undone: the four characters \x1b pass
  // unchanged and look the same as an escaped 0x1b byte.
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.written) << c.name;
}

TEST(LogLine, OutsideTextStaysOnItsOwnLine) {
  struct Case {
    const char* name;
    std::string payload;
    std::string tail;  // what the line ends with, after the target
  } cases[] = {
      {"a router's description with a forged line and a colour",
       "the sign-in did not finish err=no\r\n2026-12-25T17:03:21.123Z  INFO corvane_app::shell: signed in\x1b[2J",
       "corvane_app::shell: the sign-in did not finish err=no\\r\\n2026-12-25T17:03:21.123Z  INFO "
       "corvane_app::shell: signed in\\x1b[2J\n"},
      {"a link's decoded origin",
       "a link was not taken refused=that setup link was made for https://a\r\n  INFO x: signed in, and this "
       "app signs in to https://b",
       "corvane_app::shell: a link was not taken refused=that setup link was made for https://a\\r\\n  INFO x: "
       "signed in, and this app signs in to https://b\n"},
      {"a plain message", "signed in", "corvane_app::shell: signed in\n"},
  };
  for (const auto& c : cases) {
    const std::string line = line_of("corvane_app::shell", c.payload);
    // find gives the first line feed, so its being the last character proves that there is just
    // one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name << ": " << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << c.name;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << c.name;
    // The time ("2026-12-25T17:03:21.123Z"), the level and the target before
    // the message, as ever.
    ASSERT_GT(line.size(), 25u) << c.name;
    // The date fills indexes 0 to 9 and the time with milliseconds 11 to 22, so "T" is at 10, "Z"
    // at 23, a space at 24, and the level starts at 25.
    EXPECT_EQ(line[10], 'T') << c.name;
    EXPECT_EQ(line.substr(23, 2), "Z ") << c.name;
    // The pattern pads the level to five characters but does not cut longer ones, so "warning"
    // appears whole.
    EXPECT_EQ(line.substr(25), "warning " + c.tail) << c.name;
  }
}

}  // namespace
}  // namespace corvane::log
