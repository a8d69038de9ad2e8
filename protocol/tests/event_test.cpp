#include <gtest/gtest.h>

#include <string>

#include "corvane/json/json.hpp"
#include "corvane/protocol/event.hpp"

namespace corvane::protocol {
namespace {

// Reads `text` as T and writes it back; a reading error comes back as its sentence.
template <class T>
std::string rewrite(std::string_view text) {
  auto value = json::from_text<T>(text);
  if (!value) return "error: " + value.error().message;
  return json::to_text(*value);
}

struct Case {
  const char* name;
  const char* in;
  const char* out;  // the written form, or "error: " and the sentence
};

TEST(CompensationCauseJson, WritesTheFirstWordAndReadsOldOnes) {
  const Case cases[] = {
      {"undo", R"({"verb":"undo","of":"bch_a"})", R"({"verb":"undo","of":"bch_a"})"},
      {"redo", R"({"verb":"redo","of":"bch_a"})", R"({"verb":"redo","of":"bch_a"})"},
      {"revert_turn", R"({"verb":"revert_turn","session":"s1"})",
       R"({"verb":"revert_turn","session":"s1"})"},
      {"take_back is the old revert_turn", R"({"verb":"take_back","session":"s1"})",
       R"({"verb":"revert_turn","session":"s1"})"},
      {"restore", R"({"verb":"restore","object":"obj_a","as_of":12})",
       R"({"verb":"restore","object":"obj_a","as_of":12})"},
      {"take is the old restore", R"({"as_of":12,"object":"obj_a","verb":"take"})",
       R"({"verb":"restore","object":"obj_a","as_of":12})"},
      {"tag last, unknown key ignored", R"({"of":"bch_a","extra":[1],"verb":"undo"})",
       R"({"verb":"undo","of":"bch_a"})"},
      {"unknown verb lists all six words", R"({"verb":"redo_all","of":"bch_a"})",
       "error: unknown variant `redo_all`, expected one of `undo`, `redo`, `revert_turn`, "
       "`take_back`, `restore`, `take`"},
      {"missing verb", R"({"of":"bch_a"})", "error: missing field `verb`"},
      {"missing key of the variant", R"({"verb":"restore","object":"obj_a"})",
       "error: missing field `as_of`"},
      {"as_of with a fraction", R"({"verb":"restore","object":"obj_a","as_of":1.5})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {"a string is no cause", R"("undo")",
       "error: invalid type: string \"undo\", expected internally tagged enum CompensationCause"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<CompensationCause>(c.in), c.out) << c.name;
  }
}

TEST(EventPayloadJson, EveryKindRoundTrips) {
  const Case cases[] = {
      {"op alone", R"({"kind":"op","op":{"op":"delete_object","id":"obj_a"}})",
       R"({"kind":"op","op":{"op":"delete_object","id":"obj_a"}})"},
      {"op with batch and cause",
       R"({"cause":{"verb":"take","object":"obj_a","as_of":3},"batch":"bch_1","op":{"id":"obj_a","op":"delete_object"},"kind":"op"})",
       R"({"kind":"op","op":{"op":"delete_object","id":"obj_a"},"batch":"bch_1","cause":{"verb":"restore","object":"obj_a","as_of":3}})"},
      {"agent without batch", R"({"kind":"agent","event":{"event":"turn_started"}})",
       R"({"kind":"agent","event":{"event":"turn_started"}})"},
      {"agent with batch", R"({"kind":"agent","batch":"bch_1","event":{"event":"session_ended"}})",
       R"({"kind":"agent","event":{"event":"session_ended","reason":null},"batch":"bch_1"})"},
      {"intent_claimed", R"({"kind":"intent_claimed","claim":"clm_1","intents":["int_1","int_2"]})",
       R"({"kind":"intent_claimed","claim":"clm_1","intents":["int_1","int_2"]})"},
      {"intent_delivered", R"({"kind":"intent_delivered","claim":"clm_1"})",
       R"({"kind":"intent_delivered","claim":"clm_1"})"},
      {"intent_released", R"({"kind":"intent_released","claim":"clm_1"})",
       R"({"kind":"intent_released","claim":"clm_1"})"},
      {"transcript_linked",
       R"({"kind":"transcript_linked","link":{"session":"s1","runtime":"claude","path":"/t.jsonl","hash":"ab"}})",
       R"({"kind":"transcript_linked","link":{"session":"s1","runtime":"claude","path":"/t.jsonl","hash":"ab"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<EventPayload>(c.in), c.out) << c.name;
  }
}

TEST(EventPayloadJson, RefusesWhatDoesNotRead) {
  const Case cases[] = {
      {"missing op", R"({"kind":"op","batch":"bch_1"})", "error: missing field `op`"},
      {"missing kind", R"({"op":{"op":"delete_object","id":"obj_a"}})", "error: missing field `kind`"},
      {"kind twice", R"({"kind":"intent_delivered","kind":"intent_released","claim":"clm_1"})",
       "error: duplicate field `kind`"},
      {"key twice", R"({"kind":"intent_delivered","claim":"clm_1","claim":"clm_2"})",
       "error: duplicate field `claim`"},
      {"kind words have no aliases", R"({"kind":"intent","claim":"clm_1"})",
       "error: unknown variant `intent`, expected one of `op`, `agent`, `intent_queued`, "
       "`intent_claimed`, `intent_delivered`, `intent_released`, `transcript_linked`"},
      {"intents must be a list", R"({"kind":"intent_claimed","claim":"clm_1","intents":"int_1"})",
       "error: invalid type: string \"int_1\", expected a sequence"},
      {"null is no payload", "null",
       "error: invalid type: null, expected internally tagged enum EventPayload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<EventPayload>(c.in), c.out) << c.name;
  }
}

// Rows carry operations that were parsed with the payload, so an operation may name its
// variant by position.
TEST(EventPayloadJson, OperationInsideAPayloadTakesANumericTag) {
  auto payload = json::from_text<EventPayload>(R"({"kind":"op","op":{"op":3,"id":"obj_a"}})");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(json::to_text(*payload), R"({"kind":"op","op":{"op":"delete_object","id":"obj_a"}})");

  auto direct = json::from_text<WorkspaceOp>(R"({"op":3,"id":"obj_a"})");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "invalid type: integer `3`, expected variant identifier");
}

// Logs are never rewritten: a row written long ago reads with the older words of every
// record it carries, and is written back in today's words.
TEST(EventPayloadJson, OldRowsReadWithTheirOlderWords) {
  const Case cases[] = {
      {"old cause word and old placement key",
       R"({"kind":"op","op":{"op":"place_object","id":"plc_1","object":"obj_a","space":"obj_c"},)"
       R"("batch":"bch_1","cause":{"verb":"take_back","session":"s1"}})",
       R"({"kind":"op","op":{"op":"place_object","id":"plc_1","object":"obj_a","container":"obj_c",)"
       R"("transient":false},"batch":"bch_1","cause":{"verb":"revert_turn","session":"s1"}})"},
      {"old intent key",
       R"({"kind":"intent_queued","intent":{"id":"int_1","project":"prj_a","space":"obj_c","kind":"ask",)"
       R"("references":[],"payload":{"type":"ask","text":"hi"},"edits":[],)"
       R"("created_at":"2026-01-02T03:04:05.006Z","status":"pending"}})",
       R"({"kind":"intent_queued","intent":{"id":"int_1","project":"prj_a","canvas":"obj_c","kind":"ask",)"
       R"("references":[],"wanted":[],"payload":{"type":"ask","text":"hi"},"edits":[],)"
       R"("created_at":"2026-01-02T03:04:05.006Z","status":"pending","delivered_at":null}})"},
      {"old key beside its new name is a duplicate",
       R"({"kind":"op","op":{"op":"place_object","id":"plc_1","object":"obj_a","space":"obj_c","container":"obj_c"}})",
       "error: duplicate field `container`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewrite<EventPayload>(c.in), c.out) << c.name;
  }
}

TEST(WorkspaceEventJson, WritesItsKeysInOrder) {
  WorkspaceEvent event;
  event.seq = 42;
  event.project = ProjectId("prj_a");
  event.actor = Actor::system();
  event.at = Timestamp("2026-01-02T03:04:05.006Z");
  event.payload = payload::IntentDelivered{ClaimId("clm_1")};
  EXPECT_EQ(json::to_text(event),
            R"({"seq":42,"project":"prj_a","actor":{"actor":"system"},"at":"2026-01-02T03:04:05.006Z",)"
            R"("payload":{"kind":"intent_delivered","claim":"clm_1"}})");
}

}  // namespace
}  // namespace corvane::protocol
