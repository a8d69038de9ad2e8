/*
 * Runs the UTF-8 functions over two tables of byte strings. One table pins the text lossy decoding
 * gives and, from the same rows, whether the bytes count as valid. The other pins the extent found
 * at offset 0 and the character decoded from it. Each row's name is printed when its check fails.
 */
#include "corvane/json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::json {
namespace {

const std::string kFffd(kReplacementCharacter);

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // E2 80 could begin a well-formed sequence, so cut short it gives one replacement; in ED A0 80
  // the A0 may not follow ED, so each of the three bytes gives its own. The NUL row passes its
  // length, since a bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"valid text stays", "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80z", "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80z"},
      {"nothing", "", ""},
      {"a NUL byte is a character", std::string("a\0z", 3), std::string("a\0z", 3)},
      {"the highest character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a stray continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"a lead that can never start a sequence", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
      {"a two-byte overlong form is two subparts", "\xC0\xAF", kFffd + kFffd},
      {"a truncated three-byte sequence is one subpart", "a\xE2\x80z", "a" + kFffd + "z"},
      {"a truncated four-byte sequence at the end", "a\xF0\x9F\x98", "a" + kFffd},
      {"a truncated sequence before ASCII", "\xF0\x9F\x98\"", kFffd + "\""},
      {"a surrogate is refused at its second byte", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"an overlong form is refused at its second byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"Latin-1 text", "caf\xE9!", "caf" + kFffd + "!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.name;
    // Bytes are valid exactly when decoding leaves them unchanged, so an ill-formed row must list
    // a text that differs from its bytes.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.name;
  }
}

TEST(Utf8, AnExtentTellsItsSequenceOrTheSubpartReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
    Utf8Extent extent;
    char32_t character;  // of a well-formed sequence
  };
  const std::vector<Case> cases = {
      {"ASCII", "A", {1, true}, U'A'},
      {"two bytes", "\xC3\xA9", {2, true}, U'\u00E9'},
      {"three bytes", "\xE2\x80\x94", {3, true}, U'\u2014'},
      {"four bytes", "\xF0\x9F\x98\x80", {4, true}, U'\U0001F600'},
      {"the highest character", "\xF4\x8F\xBF\xBF", {4, true}, U'\U0010FFFF'},
      {"a lead alone", "\xE2", {1, false}, 0},
      {"cut after two bytes of four", "\xF0\x9F", {2, false}, 0},
      {"a continuation byte", "\x80", {1, false}, 0},
  };
  for (const Case& c : cases) {
    const Utf8Extent extent = utf8_extent_at(c.bytes, 0);
    EXPECT_EQ(extent.valid, c.extent.valid) << c.name;
    EXPECT_EQ(extent.length, c.extent.length) << c.name;
    // An ill-formed row has no character to decode; its 0 is filler and is not compared.
    if (c.extent.valid) {
      EXPECT_EQ(utf8_character_at(c.bytes, 0, extent.length), c.character) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::json
