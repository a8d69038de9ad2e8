/*
 * Checks how a setup link is turned into an attempt id, or refused with a sentence for the user.
 * One table pins down which strings count as an attempt id. The other runs whole links through
 * `read` together with the cloud address the app is configured with, if any, and expects either
 * the id or the exact refusal text. Both tables are built around one valid id, so a change to the
 * id format touches nearly every row.
 */
#include "corvane/app/launch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app::launch {
namespace {

// Well formed on purpose: "sat_" and 32 lower-case hex digits. A std::string rather than a
// literal, so that the rows below can join it to literals with +.
const std::string kId = "sat_0123456789abcdef0123456789abcdef";

TEST(LaunchIsAttempt, TakesOnlySatAndThirtyTwoLowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool attempt;
  };
  // The bad rows sit close to the good one, so each points at one rule. 'g' follows 'f' and '/'
  // comes just before '0' in ASCII, which catches a range check that is off by one.
  const std::vector<Case> cases = {
      {kId, true},
      {"sat_ffffffffffffffffffffffffffffffff", true},
      {"sat_0123456789abcdef0123456789abcdeF", false},  // one capital
      {"sat_0123456789abcdef0123456789abcde", false},   // 31 digits
      {"sat_0123456789abcdef0123456789abcdef0", false}, // 33
      {"SAT_0123456789abcdef0123456789abcdef", false},
      {"sat-0123456789abcdef0123456789abcdef", false},
      {"sat_0123456789abcdeg0123456789abcdef", false},
      {"sat_0123456789abcdef/123456789abcdef", false},
      {"sat_../../../../../../../../../../..", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_attempt(c.text), c.attempt) << c.text;
}

TEST(LaunchRead, TakesSetupLinksAndRefusesTheRestWithTheirSentences) {
  using K = LinkRefused::Kind;
  const std::optional<std::string> none;
  const std::optional<std::string> cloud = "https://cloud.corvane.test";
  struct Case {
    std::string link;
    // The origin is compared only when this is set; with none, a link for any origin is taken.
    std::optional<std::string> cloud;
    std::optional<std::string> attempt;  // none: refused with `sentence`
    // Left empty in accepted rows, where it is not compared.
    std::string sentence;
  };
  const std::string not_a_link = "that is not a link Corvane opens";
  const std::string no_setup = "that setup link names no setup";
  // Values are percent-decoded before they are checked: %66 becomes 'f' and completes the 32nd
  // digit, while a lone % stays and spoils the id. In the last row + turns into a space, %zz stays
  // as written, and the broken UTF-8 byte C3 becomes U+FFFD, with %28 still read as "(".
  const std::vector<Case> cases = {
      {"corvane://setup?origin=https://cloud.corvane.test&attempt=" + kId, cloud, kId, ""},
      {"corvane://setup?attempt=" + kId + "&origin=https://cloud.corvane.test", cloud, kId, ""},
      {"  corvane://setup/?x=1&&attempt=" + kId + "&y\n", none, kId, ""},
      {"corvane://setup//?attempt=" + kId, cloud, kId, ""},  // no origin: taken
      {"corvane://setup?attempt=" + kId, none, kId, ""},
      {"corvane://setup?origin=https://cloud.corvane.test/&attempt=" + kId, std::string("https://cloud.corvane.test//"),
       kId, ""},
      {"corvane://setup?origin=https%3A%2F%2Fcloud.corvane.test&attempt=" + kId, cloud, kId, ""},
      {"corvane://setup?attempt=sat_00&attempt=" + kId, none, kId, ""},  // the later one stands
      {"corvane://setup?origin=https://elsewhere.test&attempt=" + kId, none, kId, ""},  // no cloud configured
      {"corvane://setup?attempt=" + kId + "&attempt=sat_00", none, std::nullopt, no_setup},
      {"CORVANE://setup?attempt=" + kId, none, std::nullopt, not_a_link},
      {"corvane:setup?attempt=" + kId, none, std::nullopt, not_a_link},
      {"https://cloud.corvane.test/setup?attempt=" + kId, none, std::nullopt, not_a_link},
      {"corvane://open?attempt=" + kId, none, std::nullopt, not_a_link},
      {"corvane://setup/x?attempt=" + kId, none, std::nullopt, not_a_link},
      {"corvane://Setup?attempt=" + kId, none, std::nullopt, not_a_link},
      {"", none, std::nullopt, not_a_link},
      {"corvane://setup", none, std::nullopt, no_setup},
      {"corvane://setup?origin=https://cloud.corvane.test", cloud, std::nullopt, no_setup},
      {"corvane://setup?attempt", none, std::nullopt, no_setup},
      {"corvane://setup?attempt=sat_0123456789ABCDEF0123456789abcdef", none, std::nullopt, no_setup},
      {"corvane://setup?attempt=sat_0123456789abcdef0123456789abcde%66", none, kId, ""},  // decoded first
      {"corvane://setup?attempt=sat_0123456789abcdef0123456789abcde%", none, std::nullopt, no_setup},
      {"corvane://setup?Attempt=" + kId, none, std::nullopt, no_setup},  // keys as they stand
      {"corvane://setup?origin=https://Cloud.corvane.test&attempt=" + kId, cloud, std::nullopt,
       "that setup link was made for https://Cloud.corvane.test, and this app signs in to https://cloud.corvane.test"},
      {"corvane://setup?origin=http://cloud.corvane.test//&attempt=" + kId, std::string("https://cloud.corvane.test/"),
       std::nullopt,
       "that setup link was made for http://cloud.corvane.test, and this app signs in to https://cloud.corvane.test"},
      {"corvane://setup?origin=a+b%zz%C3%28&attempt=" + kId, std::string("x"), std::nullopt,
       "that setup link was made for a b%zz\xEF\xBF\xBD(, and this app signs in to x"},
  };
  for (const auto& c : cases) {
    const auto read_link = read(c.link, c.cloud);
    if (c.attempt) {
      // ASSERT, not EXPECT, since the next line dereferences the result. The streamed error is
      // evaluated only on failure, when there is one to read.
      ASSERT_TRUE(read_link) << c.link << ": " << read_link.error().what();
      EXPECT_EQ(*read_link, *c.attempt) << c.link;
    } else {
      ASSERT_FALSE(read_link) << c.link;
      EXPECT_EQ(read_link.error().what(), c.sentence) << c.link;
    }
  }
  // The table compares sentences only; this checks the error's fields, with the trailing slashes
  // gone from both addresses.
  EXPECT_EQ(read("corvane://setup?origin=https://a.test/&attempt=" + kId, std::string("https://b.test//")).error(),
            (LinkRefused{K::other_cloud, "https://a.test", "https://b.test"}));
}

}  // namespace
}  // namespace corvane::app::launch
