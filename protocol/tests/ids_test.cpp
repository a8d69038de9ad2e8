#include "corvane/protocol/blob.hpp"
#include "corvane/protocol/ids.hpp"
#include "corvane/protocol/time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace corvane::protocol {
namespace {

using namespace std::chrono;

TEST(Identifiers, MintedFormHasPrefixAndEightAlphabetCharacters) {
  const auto check = [](const std::string& text, std::string_view prefix) {
    ASSERT_EQ(text.size(), 12u) << text;
    EXPECT_EQ(text.substr(0, 4), prefix) << text;
    for (const char c : text.substr(4)) {
      EXPECT_NE(id_alphabet.find(c), std::string_view::npos) << text;
    }
  };
  check(ProjectId::mint().text(), "prj_");
  check(ObjectId::mint().text(), "obj_");
  check(PlacementId::mint().text(), "plc_");
  check(MachineId::mint().text(), "mch_");
  check(BatchId::mint().text(), "bch_");
  check(IntentId::mint().text(), "int_");
  check(ClaimId::mint().text(), "clm_");
  check(LogId::mint().text(), "log_");
}

TEST(Identifiers, SuffixDrawsEveryLetterAndNothingElse) {
  // 33 letters over 40000 draws: each appears about 1212 times. A biased
  // mapping such as byte % 33 would favour the first 25 letters by ~14%.
  std::array<int, 256> counts{};
  for (int i = 0; i < 5000; ++i) {
    for (const unsigned char c : random_suffix()) ++counts[c];
  }
  for (const char bad : std::string_view("01lABCZ_")) {
    EXPECT_EQ(counts[static_cast<unsigned char>(bad)], 0) << bad;
  }
  for (const char c : id_alphabet) {
    const int n = counts[static_cast<unsigned char>(c)];
    EXPECT_GT(n, 1050) << c;
    EXPECT_LT(n, 1380) << c;
  }
}

TEST(Identifiers, FixedAndDefaultIdentifiers) {
  EXPECT_EQ(host_machine().text(), "mch_host");
  EXPECT_EQ(global_project().text(), "prj_global");
  EXPECT_NE(default_machine_id(), default_machine_id());
  EXPECT_NE(default_log_id(), default_log_id());
  EXPECT_NE(host_machine(), MachineId::mint());
}

// Texts up to fifteen bytes stand in the identifier, longer ones apart: both
// kinds keep every byte through copies, moves and assignments, compare and
// hash by their text, and join strings like the text itself.
TEST(Identifiers, TextsOfEveryLengthAreKept) {
  std::vector<std::string> texts;
  for (std::size_t n = 0; n <= 40; ++n) texts.push_back(std::string(n, 'a') + (n % 2 ? std::string(1, '\0') : ""));
  texts.push_back("obj_\xc3\xa9\xe2\x82\xac");
  // Bytes above 0x7f order above every lower byte: characters of one to
  // four bytes after either half of the sixteen bytes and near their end.
  for (const std::size_t at : {0, 7, 8, 12, 14, 15}) {
    for (const char* character : {"\x7f", "\xc3\xa9", "\xf4\x8f\xbf\xbf"}) texts.push_back(std::string(at, 'a') + character);
  }
  for (const std::string& text : texts) {
    const ObjectId id{std::string_view(text)};
    EXPECT_EQ(id.text(), text);
    EXPECT_EQ(id.empty(), text.empty());
    ObjectId copy = id;
    ObjectId moved = std::move(copy);
    // Texts reached through a longer one left behind: a shorter one
    // assigned over it, and one moved into an identifier that held more.
    ObjectId over{std::string(15, '\xff')};
    over = id;
    EXPECT_EQ(over, id);
    EXPECT_EQ(over <=> id, std::strong_ordering::equal);
    ObjectId into{std::string(15, '\xff')};
    into = ObjectId(std::string_view(text));
    EXPECT_EQ(into, id);
    EXPECT_EQ(moved, id);
    EXPECT_EQ(copy, ObjectId()) << "a moved-from identifier is empty";
    copy = moved;
    moved = ObjectId("other");
    EXPECT_EQ(copy.text(), text);
    EXPECT_EQ(std::hash<ObjectId>{}(copy), std::hash<std::string_view>{}(text));
    EXPECT_EQ(json::from_text<ObjectId>(json::to_text(id)), id);
    const std::string joined = "<" + id.text() + ">";
    EXPECT_EQ(joined, "<" + text + ">");
    const std::string as_string = id.text();
    EXPECT_EQ(as_string, text);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const ObjectId a{std::string_view(texts[i])}, b{std::string_view(texts[j])};
      EXPECT_EQ(a <=> b, texts[i].compare(texts[j]) <=> 0) << i << " against " << j;
      EXPECT_EQ(a == b, i == j) << i << " against " << j;
    }
  }
}

// Each way of joining an identifier's text with a string, one per kind of
// operand, gives the joined text.
TEST(Identifiers, TextsJoinWithStringsEveryWay) {
  const ObjectId id("obj_a");
  const std::string left = "<";
  const std::string right = ">";
  EXPECT_EQ(left + id.text(), "<obj_a");
  EXPECT_EQ(std::string("<") + id.text(), "<obj_a");
  EXPECT_EQ(id.text() + right, "obj_a>");
  EXPECT_EQ(id.text() + std::string(">"), "obj_a>");
  EXPECT_EQ("<" + id.text(), "<obj_a");
  EXPECT_EQ(id.text() + ">", "obj_a>");
  EXPECT_EQ(id.text() + id.text(), "obj_aobj_a");
  EXPECT_EQ(id.text() + '>', "obj_a>");
}

TEST(Identifiers, OrderIsByteWiseAndDebugFormQuotes) {
  std::set<ObjectId> ids{ObjectId("b"), ObjectId("B"), ObjectId("a"), ObjectId(""), ObjectId("\xc3\xa9")};
  std::string order;
  for (const auto& id : ids) order += id.text() + "|";
  EXPECT_EQ(order, "|B|a|b|\xc3\xa9|");
  EXPECT_EQ(debug(ObjectId("obj_x\"y")), "ObjectId(\"obj_x\\\"y\")");
  EXPECT_EQ(debug(SessionHandle("pane\n1")), "SessionHandle(\"pane\\n1\")");
}

TEST(Timestamps, FormattingTable) {
  const auto day = sys_days{year{2024} / March / 9};
  struct Case {
    const char* name;
    Timestamp got;
    const char* want;
  };
  const Case cases[] = {
      {"truncated, not rounded", Timestamp::at(day + 5s + 999'999'999ns), "2024-03-09T00:00:05.999Z"},
      {"noon exactly", Timestamp::at(day + 12h), "2024-03-09T12:00:00.000Z"},
      {"epoch", Timestamp::at(sys_time<nanoseconds>{}), "1970-01-01T00:00:00.000Z"},
      {"before the epoch", Timestamp::at(sys_days{year{1969} / December / 31} + 23h + 59min + 59s + 1ms),
       "1969-12-31T23:59:59.001Z"},
      {"offset +02:00 at 10:00", Timestamp::at(local_days{year{2024} / March / 9} + 10h, 120min),
       "2024-03-09T08:00:00.000Z"},
      {"offset crossing midnight", Timestamp::at(local_days{year{2024} / March / 1} + 1h, 120min),
       "2024-02-29T23:00:00.000Z"},
      {"offset that overflows", Timestamp::at(local_time<nanoseconds>{nanoseconds::min()}, 60min),
       "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text(), c.want) << c.name;
    EXPECT_EQ(c.got.text().size(), 24u) << c.name;
  }
}

TEST(Timestamps, NowAndAgo) {
  const auto before = Timestamp::now();
  const auto zero = Timestamp::ago(0s);
  const auto after = Timestamp::now();
  EXPECT_LE(before, zero);
  EXPECT_LE(zero, after);
  EXPECT_EQ(zero.text().back(), 'Z');

  const auto month = Timestamp::ago(2'592'000s);
  const auto expected_low = Timestamp::at(time_point_cast<nanoseconds>(system_clock::now()) - 2'592'001s);
  EXPECT_LT(expected_low, month);
  EXPECT_LT(month, before);
  EXPECT_EQ(Timestamp::ago(nanoseconds::min()).text(), Timestamp::fallback);
}

TEST(Timestamps, TextOrderIsTimeOrder) {
  const auto jan = Timestamp::at(sys_days{year{2025} / February / 1} - 1ms);
  const auto feb = Timestamp::at(sys_days{year{2025} / February / 1});
  EXPECT_EQ(jan.text(), "2025-01-31T23:59:59.999Z");
  EXPECT_LT(jan, feb);
  EXPECT_EQ(debug(feb), "Timestamp(\"2025-02-01T00:00:00.000Z\")");
}

// A timestamp holds a text in the fixed form as its time and any other text as
// it stands: each reads back and is written exactly as given, and orders by
// its bytes (which is the time order between fixed texts).
TEST(Timestamps, EveryTextIsKeptExactly) {
  const std::vector<std::string> texts = {
      // The fixed form, as times.
      "0000-01-01T00:00:00.000Z", "0000-02-29T12:00:00.000Z", "1600-03-01T00:00:00.000Z",
      "1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00.000Z", "2024-02-29T23:59:59.999Z",
      "2100-02-28T08:30:00.250Z", "9999-12-31T23:59:59.999Z",
      // Anything else, as read.
      "", "not a time", "2023-02-29T00:00:00.000Z", "2100-02-29T00:00:00.000Z", "2024-13-01T00:00:00.000Z",
      "2024-00-10T00:00:00.000Z", "2024-04-31T00:00:00.000Z", "2024-01-01T24:00:00.000Z",
      "2024-01-01T00:60:00.000Z", "2024-01-01T23:59:60.000Z", "2024-01-01T00:00:00.000z",
      "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.0000Z", "2024-01-01 00:00:00.000Z", "+2024-01-01T00:00:00.000Z",
      "2024-01-01T00:00:00.000Z ", "2024-01-01T00:00:00.000+00:00", "２０２４-01-01T00:00:00.000Z",
  };
  std::vector<Timestamp> read;
  for (const std::string& text : texts) {
    const Timestamp t(text);
    EXPECT_EQ(t.text(), text);
    EXPECT_EQ(json::to_text(t), json::to_text(text));
    const auto back = json::from_text<Timestamp>(json::to_text(t));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->text(), text);
    EXPECT_EQ(*back, t) << text;
    std::string appended = "<";
    t.append_to(appended);
    EXPECT_EQ(appended, "<" + text);
    read.push_back(t);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = 0; j < texts.size(); ++j) {
      EXPECT_EQ(read[i] <=> read[j], texts[i].compare(texts[j]) <=> 0) << texts[i] << " against " << texts[j];
      EXPECT_EQ(read[i] == read[j], i == j) << texts[i] << " against " << texts[j];
    }
  }
  // Copies and moves of both forms.
  for (const Timestamp& t : {Timestamp("2024-05-01T10:00:00.000Z"), Timestamp("later")}) {
    Timestamp copy = t;
    Timestamp moved = std::move(copy);
    EXPECT_EQ(moved, t);
    copy = moved;
    EXPECT_EQ(copy, t);
    copy = Timestamp("another");
    EXPECT_EQ(copy.text(), "another");
    EXPECT_EQ(moved, t);
  }
  EXPECT_EQ(Timestamp().text(), Timestamp::fallback);
  EXPECT_EQ(Timestamp(), Timestamp(Timestamp::fallback));
}

// Kind words of content are shared; any other word is kept as given.
TEST(ObjectKinds, AnyWordIsKept) {
  for (const char* word : {"text", "canvas", "group", "", "unknown", "a kind of its own, and rather long"}) {
    const ObjectKind kind{std::string(word)};
    EXPECT_EQ(kind.text(), word);
    ObjectKind copy = kind;
    const ObjectKind moved = std::move(copy);
    EXPECT_EQ(moved, kind);
    EXPECT_EQ(json::to_text(kind), json::to_text(std::string(word)));
    EXPECT_EQ(json::from_text<ObjectKind>(json::to_text(kind)), kind);
  }
  EXPECT_EQ(ObjectKind().text(), "");
  EXPECT_LT(ObjectKind("canvas"), ObjectKind("text"));
  EXPECT_LT(ObjectKind("annotation"), ObjectKind("canvas!"));
  EXPECT_NE(ObjectKind("text"), ObjectKind("texts"));
}

TEST(IdentifierJson, BareStringsOfAnyText) {
  struct Case {
    const char* text;
    std::string want;  // the text read, or the error sentence
  };
  const Case cases[] = {
      {R"("prj_abcdefgh")", "prj_abcdefgh"},
      {R"("no prefix at all")", "no prefix at all"},
      {R"("")", ""},
      {R"(5)", "invalid type: integer `5`, expected a string"},
      {R"(null)", "invalid type: null, expected a string"},
      {R"({"id":"x"})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    const auto got = json::from_text<ProjectId>(c.text);
    EXPECT_EQ(got ? got->text() : got.error().message, c.want) << c.text;
  }
  EXPECT_EQ(json::to_text(ObjectId("obj_x\"")), R"("obj_x\"")");
  const auto ts = json::from_text<Timestamp>(R"("not a time")");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->text(), "not a time");
  EXPECT_FALSE(json::from_text<Timestamp>("12"));
}

TEST(BlobRefJson, FormAndErrors) {
  const BlobRef blob{"e3b0", "image/png", 12};
  EXPECT_EQ(json::to_text(blob), R"({"hash":"e3b0","media_type":"image/png","size":12})");
  struct Case {
    const char* text;
    const char* error;  // empty when it reads
  };
  const Case cases[] = {
      {R"({"size":12,"media_type":"image/png","hash":"e3b0","extra":[1]})", ""},
      {R"({"hash":"e3b0","media_type":"image/png"})", "missing field `size`"},
      {R"({"hash":"e3b0","hash":"e3b0","media_type":"image/png","size":12})", "duplicate field `hash`"},
      {R"({"hash":"e3b0","media_type":"image/png","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"hash":"e3b0","media_type":"image/png","size":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"("e3b0")", "invalid type: string \"e3b0\", expected struct BlobRef"},
  };
  for (const auto& c : cases) {
    const auto got = json::from_text<BlobRef>(c.text);
    if (*c.error == 0) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, blob) << c.text;
      EXPECT_EQ(json::to_text(*got), json::to_text(blob)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
  EXPECT_EQ(json::to_text(ObjectKind("canvas")), R"("canvas")");
}

}  // namespace
}  // namespace corvane::protocol
