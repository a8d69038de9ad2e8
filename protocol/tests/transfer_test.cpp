/*
 * Pins the JSON text of carried events, batches, arrivals and history windows, and the sentences
 * with which malformed text is refused. One template helper writes a value and reads the expected
 * text back; the other expects a reading to fail. Fixtures build on each other: a fixed time and
 * an actor go into events, an event into a batch, and the batch into an arrival or a page. Texts
 * are compared character by character, so key order, spacing and omitted members are all held
 * fixed.
 */
#include "corvane/protocol/transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace transfer_test {

using json::from_text;
using json::to_text;

// Reads back the expected literal rather than the writer's output, so a mistake shared by writer
// and reader cannot cancel itself out.
template <class T>
void expect_form(const T& value, const std::string& text, const std::string& name) {
  EXPECT_EQ(to_text(value), text) << name;
  auto back = from_text<T>(text);
  // The streamed message is evaluated only on failure, so error() is not asked of a successful
  // result. A failure returns from this helper before the dereference below, while the calling
  // test goes on to its next case.
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message;
  EXPECT_EQ(*back, value) << name;
}

// T appears in no parameter, so callers must name it, as in expect_refused<CarriedEvent>(...).
template <class T>
void expect_refused(const std::string& text, const std::string& sentence,
                    const std::string& name) {
  auto value = from_text<T>(text);
  ASSERT_FALSE(value.has_value()) << name;
  EXPECT_EQ(value.error().message, sentence) << name;
}

// Written back unchanged, with three millisecond digits and the Z; the expected texts repeat it
// literally.
const Timestamp noon("2024-05-01T12:00:00.000Z");

Actor agent() { return Actor(AgentActor{SessionId("s1"), RuntimeId("claude")}); }

TEST(CarriedEvent, PayloadsTravelUnchanged) {
  struct Case {
    std::string name;
    CarriedEvent event;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"agent event",
            CarriedEvent{noon, agent(),
                         EventPayload::Agent{AgentEventKind::TurnEnded{"done"}, BatchId("bch_1")}},
            R"({"at":"2024-05-01T12:00:00.000Z","actor":{"actor":"agent","session":"s1","runtime":"claude"},)"
            R"("payload":{"kind":"agent","event":{"event":"turn_ended","text":"done"},"batch":"bch_1"}})"},
           {"intent claimed",
            CarriedEvent{noon, agent(),
                         EventPayload::IntentClaimed{ClaimId("clm_1"),
                                                     {IntentId("int_1"), IntentId("int_2")}}},
            R"({"at":"2024-05-01T12:00:00.000Z","actor":{"actor":"agent","session":"s1","runtime":"claude"},)"
            R"("payload":{"kind":"intent_claimed","claim":"clm_1","intents":["int_1","int_2"]}})"},
           {"intent delivered by the system",
            CarriedEvent{noon, Actor(SystemActor{}), EventPayload::IntentDelivered{ClaimId("clm_1")}},
            R"({"at":"2024-05-01T12:00:00.000Z","actor":{"actor":"system"},)"
            R"("payload":{"kind":"intent_delivered","claim":"clm_1"}})"},
       }) {
    expect_form(c.event, c.text, c.name);
  }
  // The "at" of "t" is no real time, yet the expected sentence concerns the actor alone.
  expect_refused<CarriedEvent>(R"({"at":"t","payload":{"kind":"intent_released","claim":"c"}})",
                               "missing field `actor`", "actor missing");
  expect_refused<CarriedEvent>(R"({"at":"t","actor":{"actor":"system"},"payload":{"claim":"c"}})",
                               "missing field `kind`", "payload without its tag");
}

CarriedBatch small_batch() {
  return CarriedBatch{BatchId("bch_1"),
                      {CarriedEvent{noon, Actor(SystemActor{}),
                                    EventPayload::IntentDelivered{ClaimId("clm_1")}}}};
}
// The compact text of small_batch(); the two must change together, since the page test splices
// this into a larger literal.
const std::string small_batch_text =
    R"({"batch":"bch_1","events":[{"at":"2024-05-01T12:00:00.000Z","actor":{"actor":"system"},)"
    R"("payload":{"kind":"intent_delivered","claim":"clm_1"}}]})";

TEST(ProjectArrival, BodyIsIndented) {
  const ProjectArrival arrival{ProjectOrigin{LogId("log_a"), Place(Place::Cloud{})},
                               {small_batch()}};
  // Whitespace inside the raw string is part of the expectation: two spaces per level and no
  // newline after the last brace. Re-indenting these lines to match the code breaks the test.
  EXPECT_EQ(arrival.body(), R"({
  "from": {
    "log": "log_a",
    "place": {
      "place": "cloud"
    }
  },
  "batches": [
    {
      "batch": "bch_1",
      "events": [
        {
          "at": "2024-05-01T12:00:00.000Z",
          "actor": {
            "actor": "system"
          },
          "payload": {
            "kind": "intent_delivered",
            "claim": "clm_1"
          }
        }
      ]
    }
  ]
})");
  EXPECT_EQ(ProjectArrival::content_type, "application/json; charset=utf-8");
  auto back = from_text<ProjectArrival>(arrival.body());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, arrival);
  // to_text gives the compact spacing and body() the indented one; both must read back to the same
  // value.
  auto compact = from_text<ProjectArrival>(to_text(arrival));
  ASSERT_TRUE(compact.has_value()) << compact.error().message;
  EXPECT_EQ(*compact, arrival) << "any spacing reads";
}

TEST(CarriedBatches, EveryKeyIsNeeded) {
  expect_form(CarriedBatches{{small_batch()}, true, 17},
              R"({"batches":[)" + small_batch_text + R"(],"more":true,"after":17})", "a page");
  // An empty last page still writes all three keys, so a reader can tell "no more" from a
  // truncated answer.
  expect_form(CarriedBatches{{}, false, 17}, R"({"batches":[],"more":false,"after":17})",
              "the last page");
  expect_refused<CarriedBatches>(R"({"batches":[],"after":17})", "missing field `more`",
                                 "more missing on the last page");
  expect_refused<CarriedBatches>(R"({"batches":[],"more":false})", "missing field `after`",
                                 "after missing on the last page");
  // The two values differ, so this shows that a repeated key is refused instead of the first or
  // last one winning.
  expect_refused<CarriedBatches>(R"({"batches":[],"more":false,"after":1,"more":true})",
                                 "duplicate field `more`", "more twice");
  expect_refused<CarriedBatches>(R"({"batches":[],"more":"no","after":1})",
                                 "invalid type: string \"no\", expected a boolean",
                                 "more not a boolean");
  expect_refused<CarriedBatches>(R"({"batches":[],"more":false,"after":-1})",
                                 "invalid value: integer `-1`, expected u64", "negative after");
}

TEST(ProjectArrived, Reading) {
  expect_form(ProjectArrived{{BatchId("bch_1"), BatchId("bch_2")}, {BatchId("bch_0")}},
              R"({"applied":["bch_1","bch_2"],"delivered":["bch_0"]})", "both lists");
  // An empty list has to be sent as [], because leaving the key out is an error.
  expect_refused<ProjectArrived>(R"({"applied":[]})", "missing field `delivered`",
                                 "delivered missing");
  expect_refused<ProjectArrived>(R"({"applied":{},"delivered":[]})",
                                 "invalid type: map, expected a sequence", "applied not a list");
}

// Absent optionals are left out here, not written as null: with neither set, only "events"
// remains.
TEST(HistoryWindow, WrittenForms) {
  expect_form(HistoryWindow{std::nullopt, {}, std::nullopt}, R"({"events":[]})",
              "neither floor nor earlier position");

  const WorkspaceEvent row{5, ProjectId("prj_a"), agent(), noon,
                           EventPayload::IntentReleased{ClaimId("clm_1")}};
  // The actor precedes "at" in a workspace event, the reverse of a carried event, so the two texts
  // cannot share a fragment.
  const std::string row_text =
      R"({"seq":5,"project":"prj_a","actor":{"actor":"agent","session":"s1","runtime":"claude"},)"
      R"("at":"2024-05-01T12:00:00.000Z","payload":{"kind":"intent_released","claim":"clm_1"}})";
  EXPECT_EQ(to_text(HistoryWindow{std::nullopt, {row}, 2}),
            R"({"events":[)" + row_text + R"(],"earlier":2})");

  Floor floor;
  floor.seq = 4;
  // The floor's own text comes from to_text(floor), so this pins only its place before "events",
  // not its inner form.
  EXPECT_EQ(to_text(HistoryWindow{floor, {row}, std::nullopt}),
            R"({"floor":)" + to_text(floor) + R"(,"events":[)" + row_text + "]}");
}

}  // namespace transfer_test
}  // namespace corvane::protocol
