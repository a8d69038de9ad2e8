/*
 * Runs two tables of texts through is_loopback and header_value and compares each answer with the
 * expected one. A row that fails prints its text in quotes, so that an empty host or a leading
 * space shows, and the rows after it still run.
 */
#include "corvane/net/loopback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/net/header.hpp"

namespace corvane::net {
namespace {

TEST(Loopback, WhatNamesThisComputer) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LocalHost", true},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[0:0::1]", true},
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"127.255.255.255", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {"::ffff:7f00:1", true},
      {"a.localhost", false},
      {"localhost.", false},
      {"localhost.example", false},
      {"127.0.0.1.far.example", false},
      {"127.1", false},
      {"127.0.0.", false},
      {"127.0.0.01", false},
      {"0177.0.0.1", false},
      {"127.0.0.256", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"::1]", false},
      {"::1%lo", false},
      {" 127.0.0.1", false},
      {"127.0.0.1:80", false},
      {std::string("127.0.0.1\0.far.example", 22), false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"far.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(c.host), c.loopback) << "\"" << c.host << "\"";
}

TEST(Header, WhatMayStandAsAValue) {
  struct Case {
    std::string text;
    bool value;
  };
  // The length 3 keeps the NUL inside the text. The two bytes 0xc3 and 0xa9 lie above 0x7f and are
  // allowed.
  const std::vector<Case> cases = {
      {"Bearer tok-1", true}, {"a\tb", true}, {"", true}, {"caf\xc3\xa9", true},
      {"a\nb", false}, {"a\rb", false}, {std::string("a\0b", 3), false}, {"a\x7f", false}, {"a\x1b[2J", false},
  };
  for (const auto& c : cases) EXPECT_EQ(header_value(c.text), c.value) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace corvane::net
