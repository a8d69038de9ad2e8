/*
 * Pins the JSON forms of the messages exchanged between agent adapters and the server, including
 * key order, which optional fields are null or left out, and the exact sentence for refused input.
 * Three templates do the work: expect_form checks writing and reading back, read accepts text that
 * differs from the written form, and expect_refused compares the whole error message. The sample
 * values hello() and summary() are paired with hello_text and summary_text, which are spliced into
 * larger expected texts, so each pair must change together.
 */
#include "corvane/protocol/agent_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane/protocol/intent_text.hpp"

namespace corvane::protocol {
namespace {

using json::from_text;
using json::to_text;

// Checks both directions against one text. Comparing the text catches a changed key order or
// number format, and comparing the value catches a field lost in reading. T needs operator==.
template <class T>
void expect_form(const T& value, const std::string& text, const std::string& name) {
  EXPECT_EQ(to_text(value), text) << name;
  auto back = from_text<T>(text);
  // Must be an ASSERT, since the next line dereferences back. It leaves only this helper, so the
  // calling test goes on to its other cases.
  ASSERT_TRUE(back.has_value()) << name << ": " << back.error().message;
  EXPECT_EQ(*back, value) << name;
}

template <class T>
T read(const std::string& text, const std::string& name) {
  auto value = from_text<T>(text);
  // An ASSERT cannot be used in a function that returns a value. A failed read is recorded here
  // and the caller gets a default T, so T must be default constructible.
  EXPECT_TRUE(value.has_value()) << name << ": " << value.error().message;
  return value.value_or(T{});
}

// The full sentence is compared, so rewording an error in the JSON reader breaks these tests even
// when the input is still refused.
template <class T>
void expect_refused(const std::string& text, const std::string& sentence,
                    const std::string& name) {
  auto value = from_text<T>(text);
  // Stops here when the text was accepted, because error() may not be called on a result that
  // holds a value.
  ASSERT_FALSE(value.has_value()) << name;
  EXPECT_EQ(value.error().message, sentence) << name;
}

AdapterHello hello() {
  return AdapterHello{"0", "tok-123", SessionId("s1"), RuntimeId("claude"), ProjectId("prj_a")};
}
const std::string hello_text =
    R"({"protocol_version":"0","token":"tok-123","session":"s1","runtime":"claude","project":"prj_a"})";

// ---------------------------------------------------------------------------

TEST(AdapterHello, WrittenForms) {
  expect_form(hello(), hello_text, "token and project");
  // The two optional fields differ in writing: an absent token is null, an absent project has no
  // key.
  expect_form(AdapterHello{"0", std::nullopt, SessionId("s1"), RuntimeId("codex"), std::nullopt},
              R"({"protocol_version":"0","token":null,"session":"s1","runtime":"codex"})",
              "no token, no project");
  // A missing token key reads the same as null. The keys are also out of order and one is unknown,
  // and neither stops the read.
  const auto without_token = read<AdapterHello>(
      R"({"runtime":"codex","session":"s1","protocol_version":"0","future":true})",
      "token missing, unknown key");
  EXPECT_FALSE(without_token.token.has_value());
  EXPECT_FALSE(without_token.project.has_value());
  expect_refused<AdapterHello>(R"({"protocol_version":"0","token":null,"runtime":"codex"})",
                               "missing field `session`", "session missing");
  // A repeated key is an error; neither the first nor the last value wins.
  expect_refused<AdapterHello>(
      R"({"protocol_version":"0","session":"s","session":"t","runtime":"codex"})",
      "duplicate field `session`", "session twice");
  // An array is refused by its type before any field is looked for, so the sentence names the
  // struct and not a missing field.
  expect_refused<AdapterHello>(R"([])", "invalid type: sequence, expected struct AdapterHello",
                               "not an object");
}

// The debug form must still tell a present token from an absent one, so it shows a placeholder for
// the first and none for the second.
TEST(AdapterHello, DebugFormNeverShowsTheToken) {
  const std::string text = debug(hello());
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tok-123")));
  EXPECT_THAT(text, ::testing::HasSubstr("token: <redacted>"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(session: SessionId("s1"))"));
  AdapterHello none = hello();
  none.token.reset();
  EXPECT_THAT(debug(none), ::testing::HasSubstr("token: none"));
}

TEST(AgentRequests, WrittenForms) {
  // The time is in the fixed form, so it is held as milliseconds and rebuilt on writing; it must
  // come back with its three decimals and Z.
  expect_form(AgentEventRequest{hello(), AgentEventKind::TurnStarted{}, BatchId("bch_1"),
                                Timestamp("2024-05-01T10:00:00.000Z")},
              R"({"hello":)" + hello_text +
                  R"(,"event":{"event":"turn_started"},"batch":"bch_1","at":"2024-05-01T10:00:00.000Z"})",
              "event with batch and time");
  // Here batch and at leave no key behind, unlike the token in AdapterHello, which would be null.
  expect_form(AgentEventRequest{hello(), AgentEventKind::TurnEnded{"done"}, std::nullopt,
                                std::nullopt},
              R"({"hello":)" + hello_text + R"(,"event":{"event":"turn_ended","text":"done"}})",
              "event without batch and time");
  // An empty description is still written as an empty string, so a reader always finds the key.
  expect_form(AgentCommandsRequest{hello(), {RuntimeCommand{"plan", "", "what to plan", "user"}}},
              R"({"hello":)" + hello_text +
                  R"(,"commands":[{"name":"plan","description":"","hint":"what to plan","scope":"user"}]})",
              "commands");

  WorkspaceOp op = ops::DeleteObject{ObjectId("obj_x")};
  // The operation's text comes from the writer itself, so these cases fix the request around the
  // operations and not the form of DeleteObject.
  const std::string op_text = to_text(op);
  expect_form(AgentOpsRequest{hello(), {op, op}, BatchId("bch_2")},
              R"({"hello":)" + hello_text + R"(,"ops":[)" + op_text + "," + op_text +
                  R"(],"batch":"bch_2"})",
              "ops with batch");
  // An empty list is written as [], while the absent batch is left out.
  expect_form(AgentOpsRequest{hello(), {}, std::nullopt},
              R"({"hello":)" + hello_text + R"(,"ops":[]})", "no ops, no batch");

  expect_form(AgentReadRequest{hello(), {ObjectId("obj_1"), ObjectId("obj_2")}},
              R"({"hello":)" + hello_text + R"(,"detail":["obj_1","obj_2"]})", "read");
  expect_form(IntentClaimRequest{hello()}, R"({"hello":)" + hello_text + "}", "claim");
  expect_form(IntentAckRequest{hello(), ClaimId("clm_1")},
              R"({"hello":)" + hello_text + R"(,"claim":"clm_1"})", "ack");

  expect_refused<AgentOpsRequest>(R"({"ops":[]})", "missing field `hello`", "no envelope");
  // Asking for no details takes an explicit empty list; leaving the key out is an error.
  expect_refused<AgentReadRequest>(R"({"hello":)" + hello_text + "}", "missing field `detail`",
                                   "read without detail");
  // An error inside the nested hello comes out with the same plain sentence as at the top level,
  // without a path to where it happened.
  expect_refused<AgentEventRequest>(
      R"({"hello":{"protocol_version":"0","runtime":"claude"},"event":{"event":"turn_started"}})",
      "missing field `session`", "envelope without session");
}

TEST(AgentAsk, WrittenForms) {
  // An option has two forms: a bare string for a plain text, and an object with a label and an
  // object id for a candidate. The mixed list shows that each is read back as its own form.
  const AgentAsk ask{"Which layout?",
                     {QuestionOption(std::string("grid")),
                      QuestionOption(QuestionCandidate{"this one", ObjectId("obj_c")})},
                     true,
                     "layout"};
  const std::string ask_text =
      R"({"prompt":"Which layout?","options":["grid",{"label":"this one","object":"obj_c"}],)"
      R"("allow_free_text":true,"label":"layout"})";
  expect_form(ask, ask_text, "options of both forms");

  // An absent placement is written as null. The read further down shows that a missing key means
  // the same.
  expect_form(AgentAskRequest{hello(), ask, ObjectId("obj_q"), std::nullopt},
              R"({"hello":)" + hello_text + R"(,"ask":)" + ask_text +
                  R"(,"object":"obj_q","placement":null})",
              "without placement");
  const PlacementRequest where{PlacementId("plc_1"), ObjectId("obj_canvas"), std::nullopt, false,
                               std::nullopt};
  // The placement's own text is taken from to_text, so this case checks only where it sits in the
  // request.
  expect_form(AgentAskRequest{hello(), ask, ObjectId("obj_q"), where},
              R"({"hello":)" + hello_text + R"(,"ask":)" + ask_text +
                  R"(,"object":"obj_q","placement":)" + to_text(where) + "}",
              "with placement");
  const auto unplaced = read<AgentAskRequest>(
      R"({"hello":)" + hello_text + R"(,"ask":)" + ask_text + R"(,"object":"obj_q"})",
      "placement missing");
  EXPECT_FALSE(unplaced.placement.has_value());

  // The absent label is null and the empty options are [], so all four keys are present even for
  // the shortest question.
  expect_form(AgentAsk{"Go?", {}, false, std::nullopt},
              R"({"prompt":"Go?","options":[],"allow_free_text":false,"label":null})",
              "no options, no label");
  // The flag has no default: even a question that wants false must say so.
  expect_refused<AgentAsk>(R"({"prompt":"Go?","options":[]})",
                           "missing field `allow_free_text`", "free text flag missing");
  expect_refused<AgentAskRequest>(
      R"({"hello":)" + hello_text + R"(,"ask":)" + ask_text + "}", "missing field `object`",
      "object missing");
}

TEST(AgentAsk, Answers) {
  expect_form(AgentAskAccepted{ObjectId("obj_q")}, R"({"object":"obj_q"})", "accepted");
  // Before an answer arrives, option, chose and text are all written as null, so the object has
  // the same five keys as a full answer.
  expect_form(AgentAskAnswer{ObjectId("obj_q"), false, std::nullopt, std::nullopt, std::nullopt},
              R"({"object":"obj_q","answered":false,"option":null,"chose":null,"text":null})",
              "unanswered");
  expect_form(AgentAskAnswer{ObjectId("obj_q"), true, "this one", ObjectId("obj_c"), "and why"},
              R"({"object":"obj_q","answered":true,"option":"this one","chose":"obj_c","text":"and why"})",
              "answered with everything");
  // answered is required, so an object id alone cannot pass for an unanswered question.
  expect_refused<AgentAskAnswer>(R"({"object":"obj_q"})", "missing field `answered`",
                                 "answered missing");
}

// ---------------------------------------------------------------------------

TEST(PlacedAt, RotationAndLockOnlyWhenSet) {
  // Each row gives a value and its whole text, and the name identifies the row when it fails.
  struct Case {
    std::string name;
    PlacedAt value;
    std::string text;
  };
  const PlacementId id("plc_1");
  const ObjectId canvas("obj_c");
  // Rotation 0, locked false and an absent group leave no key. Coordinates are written as
  // floating-point numbers, so 10 becomes 10.0 while 20.5 stays as it is.
  for (const Case& c : std::vector<Case>{
           {"upright, unlocked", PlacedAt{id, canvas, 10, 20.5, 300, 200, 0, false, std::nullopt},
            R"({"id":"plc_1","canvas":"obj_c","x":10.0,"y":20.5,"width":300.0,"height":200.0})"},
           {"turned, locked, grouped",
            PlacedAt{id, canvas, -1, 0, 1, 1, 12.5, true, ObjectId("obj_g")},
            R"({"id":"plc_1","canvas":"obj_c","x":-1.0,"y":0.0,"width":1.0,"height":1.0,)"
            R"("rotation":12.5,"locked":true,"group":"obj_g"})"},
       }) {
    expect_form(c.value, c.text, c.name);
  }
  // -0.0 compares equal to 0, so it counts as upright and gets no rotation key. A test on the sign
  // or on the bits would write it.
  EXPECT_EQ(to_text(PlacedAt{id, canvas, 0, 0, 1, 1, -0.0, false, std::nullopt}),
            R"({"id":"plc_1","canvas":"obj_c","x":0.0,"y":0.0,"width":1.0,"height":1.0})")
      << "rotation -0 is left out";
  expect_refused<PlacedAt>(R"({"id":"plc_1","canvas":"obj_c","x":0,"y":0,"width":1})",
                           "missing field `height`", "height missing");
}

// The fields are filled by position: the first std::nullopt is fill and the last is content. A new
// field in the struct must be added here at the same place.
ObjectSummary summary() {
  return ObjectSummary{3,
                       ObjectId("obj_t"),
                       ObjectKind("text"),
                       "Plan",
                       false,
                       {PlacedAt{PlacementId("plc_1"), ObjectId("obj_c"), 0, 0, 100, 50, 0, false,
                                 std::nullopt}},
                       std::nullopt,
                       "agent claude",
                       Timestamp("2024-05-01T10:00:00.000Z"),
                       std::nullopt};
}
const std::string summary_text =
    R"({"version":3,"id":"obj_t","kind":"text","label":"Plan","awaiting_input":false,)"
    R"("placements":[{"id":"plc_1","canvas":"obj_c","x":0.0,"y":0.0,"width":100.0,"height":50.0}],)"
    R"("created_by":"agent claude","updated_at":"2024-05-01T10:00:00.000Z","content":null})";

TEST(ObjectSummary, WrittenForms) {
  // fill and content are both absent, yet only content appears, as null.
  expect_form(summary(), summary_text, "content not asked for is null");

  ObjectSummary detailed = summary();
  detailed.fill = "#fff3b0";
  // b stands before a on purpose: a writer that sorted the keys would fail this case.
  detailed.content = *json::parse(R"({"type":"text","text":"# Plan","b":1,"a":2})");
  expect_form(detailed,
              R"({"version":3,"id":"obj_t","kind":"text","label":"Plan","awaiting_input":false,)"
              R"("placements":[{"id":"plc_1","canvas":"obj_c","x":0.0,"y":0.0,"width":100.0,"height":50.0}],)"
              R"("fill":"#fff3b0","created_by":"agent claude","updated_at":"2024-05-01T10:00:00.000Z",)"
              R"("content":{"type":"text","text":"# Plan","b":1,"a":2}})",
              "fill and content, content keys in the order read");

  // A missing version reads as 0 and a missing content as absent. The time "t" is not in the fixed
  // form, but Timestamp keeps it as text, so the read succeeds.
  const auto versionless = read<ObjectSummary>(
      R"({"id":"obj_t","kind":"text","label":"Plan","awaiting_input":false,"placements":[],)"
      R"("created_by":"x","updated_at":"t"})",
      "version and content missing");
  EXPECT_EQ(versionless.version, 0u);
  EXPECT_FALSE(versionless.content.has_value());
  expect_refused<ObjectSummary>(
      R"({"version":1,"id":"obj_t","kind":"text","label":"Plan","awaiting_input":false,)"
      R"("placements":[],"updated_at":"t","content":null})",
      "missing field `created_by`", "created_by missing");
  // A negative version is refused and does not wrap round to a large unsigned number.
  expect_refused<ObjectSummary>(
      R"({"version":-1,"id":"obj_t","kind":"text","label":"Plan","awaiting_input":false,)"
      R"("placements":[],"created_by":"x","updated_at":"t"})",
      "invalid value: integer `-1`, expected u32", "negative version");
}

TEST(AgentReadView, WrittenForms) {
  // Only the dash is set among the styling fields, so it is the only one expected in the text; the
  // empty ones have no key.
  const RelationView relation{ObjectId("obj_a"), ObjectId("obj_b"), RelationKind("supports"),
                              std::nullopt, RelationDash::dashed, std::nullopt, std::nullopt};
  // The last field, records, is absent here and filled in the later case, which shows that the key
  // appears only when there are records.
  const CanvasKindSummary ink{ObjectId("obj_c"), ObjectKind("ink"), 4,
                              InkBounds{1, 2, 30.25, 40}, std::nullopt};
  const ObjectRef waiting{ObjectId("obj_q"), ObjectKind("question"), "Which?", std::nullopt};
  // The fields are filled by position as project, root, objects, relations, ink, awaiting_input
  // and the count of pending intents.
  const AgentReadView view{ProjectId("prj_a"), ObjectId("obj_root"), {summary()}, {relation},
                           {ink}, {waiting}, 2};
  expect_form(view,
              R"({"project":"prj_a","root":"obj_root","objects":[)" + summary_text +
                  R"(],"relations":[{"from":"obj_a","to":"obj_b","kind":"supports","dash":"dashed"}],)"
                  R"("ink":[{"canvas":"obj_c","kind":"ink","strokes":4,"bounds":{"x":1.0,"y":2.0,"width":30.25,"height":40.0}}],)"
                  R"("awaiting_input":[{"id":"obj_q","kind":"question","label":"Which?"}],"pending_intents":2})",
              "everything");

  CanvasKindSummary with_records = ink;
  with_records.records = std::vector<ObjectSummary>{summary()};
  expect_form(with_records,
              R"({"canvas":"obj_c","kind":"ink","strokes":4,"bounds":{"x":1.0,"y":2.0,"width":30.25,"height":40.0},)"
              R"("records":[)" + summary_text + "]}",
              "summary with its records");

  // An absent root has no key, while the four empty lists stay as [] and the count is written as
  // 0.
  const AgentReadView empty{ProjectId("prj_a"), std::nullopt, {}, {}, {}, {}, 0};
  expect_form(empty,
              R"({"project":"prj_a","objects":[],"relations":[],"ink":[],"awaiting_input":[],"pending_intents":0})",
              "no root, nothing in it");
  // A missing ink list reads as an empty one, so the result equals the empty view above, which was
  // written with the key.
  EXPECT_EQ(read<AgentReadView>(
                R"({"project":"prj_a","objects":[],"relations":[],"awaiting_input":[],"pending_intents":0})",
                "ink missing"),
            empty);
  // The count of pending intents has no such default; leaving it out is an error, not 0.
  expect_refused<AgentReadView>(
      R"({"project":"prj_a","objects":[],"relations":[],"ink":[],"awaiting_input":[]})",
      "missing field `pending_intents`", "pending_intents missing");
  expect_refused<CanvasKindSummary>(
      R"({"canvas":"obj_c","kind":"ink","strokes":4,"bounds":{"x":1,"y":2,"width":3}})",
      "missing field `height`", "bounds without height");
}

// ---------------------------------------------------------------------------

TEST(RelationView, Of) {
  // Builds a relation that differs only in head and end, the two inputs that decide the end of the
  // view.
  auto relation = [](bool head, std::optional<RelationHead> end) {
    RelationContent r;
    r.from = ObjectId("obj_a");
    r.to = ObjectId("obj_b");
    r.kind = RelationKind("blocks");
    r.head = head;
    r.end = end;
    return r;
  };
  struct Case {
    std::string name;
    RelationContent relation;
    std::optional<RelationHead> end;
  };
  // An end that is set wins over head, and without one head decides: false gives none, true gives
  // an arrow. An arrow is the default and is left empty in the view, so head false with end arrow
  // expects std::nullopt, just as head true without an end does.
  for (const Case& c : std::vector<Case>{
           {"no head, no end", relation(false, std::nullopt), RelationHead::none},
           {"head, no end", relation(true, std::nullopt), std::nullopt},
           {"end arrow without head", relation(false, RelationHead::arrow), std::nullopt},
           {"end arrow with head", relation(true, RelationHead::arrow), std::nullopt},
           {"end triangle with head", relation(true, RelationHead::triangle), RelationHead::triangle},
           {"end triangle without head", relation(false, RelationHead::triangle),
            RelationHead::triangle},
           {"end none with head", relation(true, RelationHead::none), RelationHead::none},
       }) {
    const RelationView view = RelationView::of(c.relation);
    EXPECT_EQ(view.end, c.end) << c.name;
    EXPECT_EQ(view.from, ObjectId("obj_a")) << c.name;
    EXPECT_EQ(view.to, ObjectId("obj_b")) << c.name;
    EXPECT_EQ(view.kind, RelationKind("blocks")) << c.name;
  }
}

TEST(RelationView, OfLeavesDefaultStylingOut) {
  RelationContent plain;
  plain.from = ObjectId("obj_a");
  plain.to = ObjectId("obj_b");
  plain.kind = RelationKind("refines");
  // Curved, solid and a start of none are the defaults, so setting them explicitly must leave no
  // trace in the view.
  plain.run = RelationRun::curved;
  plain.dash = RelationDash::solid;
  plain.start = RelationHead::none;
  // The side and the elbow position have no key in the expected text, whatever their values.
  plain.from_side = Side::east;
  plain.elbow_mid = 0.5;
  EXPECT_EQ(to_text(RelationView::of(plain)),
            R"({"from":"obj_a","to":"obj_b","kind":"refines"})");

  // Copied from plain, so the side and elbow position are still set and must stay out of this text
  // too. Each of the four styling keys now has a value other than its default.
  RelationContent styled = plain;
  styled.run = RelationRun::elbowed;
  styled.dash = RelationDash::dotted;
  styled.start = RelationHead::dot;
  styled.end = RelationHead::diamond;
  expect_form(RelationView::of(styled),
              R"({"from":"obj_a","to":"obj_b","kind":"refines","run":"elbowed","dash":"dotted",)"
              R"("start":"dot","end":"diamond"})",
              "every styling away from its default");
}

// ---------------------------------------------------------------------------

TEST(IntentBatch, WrittenForms) {
  // The intent's own text is taken from to_text below, so this test checks the batch around it and
  // not the form of a HumanIntent.
  const HumanIntent intent = HumanIntent::make(
      ProjectId("prj_a"), ObjectId("obj_c"), std::nullopt,
      {ObjectRef{ObjectId("obj_t"), ObjectKind("text"), "Plan", std::nullopt}}, {},
      AskPayload{"tidy this up"}, {});
  const std::vector<HumanIntent> intents{intent};
  const IntentBatch batch{ClaimId("clm_1"), intents, render_intents(intents)};
  // The rendered text has to be quoted and escaped before it can stand in the expected JSON, as it
  // may hold quotes or line breaks.
  std::string rendered_json;
  json::append_quoted(rendered_json, batch.rendered);
  expect_form(batch,
              R"({"claim":"clm_1","intents":[)" + to_text(intent) + R"(],"rendered":)" +
                  rendered_json + "}",
              "one intent");
  expect_refused<IntentBatch>(R"({"claim":"clm_1","intents":[]})", "missing field `rendered`",
                              "rendered missing");

  // The claim route answers null when there is nothing to claim.
  EXPECT_EQ(to_text(std::optional<IntentBatch>()), "null");
  // Two layers are checked: the outer one says that reading succeeded, the inner one that there is
  // no batch. A null must not be taken for an error.
  auto nothing = from_text<std::optional<IntentBatch>>("null");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST(BlobUploadRequest, WrittenForms) {
  expect_form(BlobUploadRequest{hello(), "text/html", BlobSource::Text{"<p>hi</p>"}},
              R"({"hello":)" + hello_text +
                  R"(,"media_type":"text/html","source":{"source":"text","text":"<p>hi</p>"}})",
              "inline text");
  expect_form(BlobUploadRequest{hello(), "image/png", BlobSource::Path{"/tmp/shot.png"}},
              R"({"hello":)" + hello_text +
                  R"(,"media_type":"image/png","source":{"source":"path","path":"/tmp/shot.png"}})",
              "a file");
  // The tag comes after the value it describes, so the reader may not rely on seeing source first.
  EXPECT_EQ(read<BlobSource>(R"({"path":"/a","source":"path"})", "tag after the value"),
            BlobSource(BlobSource::Path{"/a"}));
}

TEST(BlobUploadRequest, SourceNeedsItsOwnTag) {
  // The opening is left without its last brace, so each case below adds the source value and one
  // closing brace.
  const std::string head = R"({"hello":)" + hello_text + R"(,"media_type":"text/plain","source":)";
  expect_refused<BlobUploadRequest>(head + R"({"text":"x"}})", "missing field `source`",
                                    "source without tag");
  // The sentence lists the accepted tags, so adding a kind of source changes this expected text.
  expect_refused<BlobUploadRequest>(head + R"({"source":"url","url":"http://x"}})",
                                    "unknown variant `url`, expected `text` or `path`",
                                    "another tag");
  // The tag alone picks the kind of source: with the tag text, a path key does not turn it into a
  // file, and the missing text is reported.
  expect_refused<BlobUploadRequest>(head + R"({"source":"text","path":"/a"}})",
                                    "missing field `text`", "text source without text");
  expect_refused<BlobUploadRequest>(head + R"("x"})",
                                    "invalid type: string \"x\", expected internally tagged enum "
                                    "BlobSource",
                                    "source as a bare string");
  // Read on its own, a source given as an array of tag and value is refused too; only the object
  // form counts.
  expect_refused<BlobSource>(R"(["text","t"])",
                             "invalid type: sequence, expected internally tagged enum BlobSource",
                             "no array form");
}

}  // namespace
}  // namespace corvane::protocol
