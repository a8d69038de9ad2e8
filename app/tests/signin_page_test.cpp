/*
 * Checks the HTML shown while a sign-in waits for confirmation, as plain strings with no window or
 * router. The escaping is tested alone first, then the whole page built from a code, then the
 * choice between that page and an empty string. The page checks search for exact fragments, so a
 * change in the markup's spacing or wrapping can fail them.
 */
#include "corvane/app/signin_page.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app::signin_page {
namespace {

using device_flow::DeviceCode;

// Steps one character past each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST(SigninPageEscaped, ReplacesTheFourCharactersOnce) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Ampersands in the input are escaped even when they look like an entity, so "&lt;" gives
  // "&amp;lt;", but those the escaping adds are left alone: "<" gives "&lt;". An apostrophe passes
  // through unchanged.
  const std::vector<Case> cases = {
      {"WDJB-MJHT", "WDJB-MJHT"},
      {"a&b", "a&amp;b"},
      {"&lt;", "&amp;lt;"},
      {"<script>\"x\"</script>", "&lt;script&gt;&quot;x&quot;&lt;/script&gt;"},
      {"it's", "it's"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.escaped) << c.text;
}

TEST(SigninPageWaiting, ShowsTheCodeAndTheAddressWhereItIsConfirmed) {
  // Only the complete address contains "user_code=", so searching for that text tells which of the
  // two addresses the page shows.
  const DeviceCode code{"device-secret", "WDJB-MJHT", "https://router.test/device",
                        "https://router.test/device?user_code=WDJB-MJHT", 900, 5};
  const std::string page = waiting(code);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << page.substr(0, 40);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Sign in</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Finish signing in</h1>"), std::string::npos);
  // The line break after "confirm" is part of the match.
  EXPECT_NE(page.find("Your browser is open at the page below. Check that it shows this code, and confirm\nit there."),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"code\">WDJB-MJHT</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"where\">https://router.test/device</div>"), std::string::npos);
  // Not the complete address, and never the device code.
  EXPECT_EQ(page.find("user_code="), std::string::npos);
  EXPECT_EQ(page.find("device-secret"), std::string::npos);
  // Needs nothing from outside.
  for (const char* outside : {"<link", "<script", "src=", "url(", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  // Light colours, and dark ones when the system prefers them.
  for (const char* colour : {"#f7f6f3", "#37352f", "#787774", "#fffefc", "#191919", "#d4d2cd", "#6f6e6b", "#202020"}) {
    EXPECT_EQ(count(page, colour), 1u) << colour;
  }
  EXPECT_EQ(count(page, "#9b9a97"), 2u);  // faint in the light, muted in the dark
  EXPECT_NE(page.find("@media (prefers-color-scheme: dark)"), std::string::npos);
  for (const char* style : {"font-size: 2rem;", "font-weight: 600;", "letter-spacing: .12em;", "border-radius: 18px;"}) {
    EXPECT_NE(page.find(style), std::string::npos) << style;
  }
  // The page itself is unselectable; only the code can be selected.
  EXPECT_EQ(count(page, "user-select: none;"), 2u);
  // Matches inside longer names count as well, so a prefixed form such as "-webkit-user-select:
  // text;" would add to the total.
  EXPECT_EQ(count(page, "user-select: text;"), 2u);
}

TEST(SigninPageWaiting, EscapesWhatTheRouterSent) {
  // The optional fields are left empty, so the page has to be built without them.
  const DeviceCode code{"d", "<b>&", "https://router.test/?a=1&b=\"2\"", std::nullopt, std::nullopt, std::nullopt};
  const std::string page = waiting(code);
  EXPECT_NE(page.find("<div class=\"code\">&lt;b&gt;&amp;</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"where\">https://router.test/?a=1&amp;b=&quot;2&quot;</div>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST(SigninPageForHeld, IsThePageForAHeldCodeAndNothingForNone) {
  const DeviceCode code{"d", "KQXR-TTVA", "https://router.test/device", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(for_held(code), waiting(code));
  // With no code held the body is empty, not a page with a blank code.
  EXPECT_EQ(for_held(std::nullopt), "");
}

}  // namespace
}  // namespace corvane::app::signin_page
