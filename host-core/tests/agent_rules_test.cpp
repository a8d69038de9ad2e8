/*
 * Tests the rules a host applies to requests: what agents may not do, how failures become a status
 * and a sentence, which ids, media types and hashes pass, and how messages, agent questions and
 * history reads are answered. The pure rules are checked from tables of cases, with sentences
 * compared word for word, so a changed wording must be changed here too. The project and history
 * tests write real logs into a scratch directory, close the writers and open the stores in a Host.
 */
#include "corvane/host_core/agent_rules.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace {

using namespace protocol;
using Op = WorkspaceOp;
using testing::canvas;
using testing::card;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::Writer;

Op folder_made() {
  return Op::CreateObject{.id = ObjectId("obj_shelf"), .label = "Shelf", .content = FolderContent{}};
}
// Refused for its content, not its object: the same id updated with text content passes in the
// table below.
Op folder_filled() { return Op::UpdateObject{.id = ObjectId("obj_c"), .content = FolderContent{}}; }
// An operation no rule forbids, also used as filler in front of forbidden ones.
Op text_card() { return Op::CreateObject{.id = ObjectId("obj_t"), .label = "t", .content = TextContent{}}; }

// Sentences that begin with a space follow the name of the refused operation, because several
// operations share them; those of the seat, project order, lock and dismissal rules already hold
// the name.
constexpr const char* kTemplateRule =
    " is the human's act, made on the surface; agents never move a component template between a project and the "
    "global scope";
constexpr const char* kNameRule =
    " is the human's own name for their own material; agents never set a project's name or mark, or a canvas's emoji";
constexpr const char* kSeatRule =
    "move_seat is the human's own order for their own canvases; agents never move a seat";
constexpr const char* kProjectOrderRule =
    "move_project is the human's own order for their own projects; agents never move a project";
constexpr const char* kLockRule =
    "lock_placement is the human's own word about their own material; agents never lock or unlock a placement";
constexpr const char* kDismissRule =
    "dismiss_suggestion is the human's own word on their own home; agents never dismiss a suggestion";
constexpr const char* kPlugRule =
    " is the person's own act at their own machine; agents never plug a machine into a project";
constexpr const char* kCanvasMoveRule =
    " is the human's own filing of their own canvases; agents never move a canvas between projects";
constexpr const char* kHostMoveRule =
    " is the person's own act on their own project; agents never move a project between hosts";
constexpr const char* kFolderRule =
    " is the human's own arrangement of their own canvases; agents never make, name, fill or end a folder";

// The ten rules in their order: each forbidden operation alone, then
// batches that break two rules or hold two operations of one rule.
TEST(AgentOpsRefusal, EachRuleInOrderWithItsSentence) {
  struct Case {
    // Printed with every check, since all rows run through the same loop.
    const char* name;
    std::vector<Op> batch;
    std::optional<std::string> sentence;  // status 403 whenever present
  };
  const std::string t = "move_component_template_global";
  // The number in a row's name is the place of its rule. In "seat and lock" the lock comes first
  // in the batch, yet the seat's sentence is expected, because rule 3 is asked before rule 5.
  // Within one rule the batch order decides, so "emoji then mark" names the emoji.
  const std::vector<Case> cases = {
      {"1 template to the global scope", {Op::MoveComponentTemplateGlobal{}}, t + kTemplateRule},
      {"1 template into a project", {Op::MoveComponentTemplateIntoProject{}},
       std::string("move_component_template_into_project") + kTemplateRule},
      {"2 project mark", {Op::SetProjectMark{}}, std::string("set_project_mark") + kNameRule},
      {"2 project name", {Op::SetProjectName{}}, std::string("set_project_name") + kNameRule},
      {"2 canvas emoji", {Op::SetCanvasEmoji{}}, std::string("set_canvas_emoji") + kNameRule},
      {"3 seat", {Op::MoveSeat{}}, kSeatRule},
      {"4 project order", {Op::MoveProject{}}, kProjectOrderRule},
      {"5 lock", {Op::LockPlacement{.id = PlacementId("plc_a"), .locked = true}}, kLockRule},
      {"5 unlock", {Op::LockPlacement{.id = PlacementId("plc_a"), .locked = false}}, kLockRule},
      {"6 dismissal", {Op::DismissSuggestion{.repo = "/r"}}, kDismissRule},
      {"7 plug", {Op::PlugMachine{}}, std::string("plug_machine") + kPlugRule},
      {"7 unplug", {Op::UnplugMachine{}}, std::string("unplug_machine") + kPlugRule},
      {"8 canvas out", {Op::MoveCanvasOutOfProject{}}, std::string("move_canvas_out_of_project") + kCanvasMoveRule},
      {"8 canvas in", {Op::MoveCanvasIntoProject{}}, std::string("move_canvas_into_project") + kCanvasMoveRule},
      {"9 project out", {Op::MoveProjectOutOfHost{}}, std::string("move_project_out_of_host") + kHostMoveRule},
      {"9 project in", {Op::MoveProjectIntoHost{}}, std::string("move_project_into_host") + kHostMoveRule},
      {"10 folder made", {folder_made()}, std::string("create_object of kind folder") + kFolderRule},
      {"10 folder filled", {folder_filled()}, std::string("update_object with folder content") + kFolderRule},
      // Two rules broken: the earlier rule decides, wherever its operation stands.
      {"name then template", {Op::SetProjectName{.name = "x"}, Op::MoveComponentTemplateGlobal{}}, t + kTemplateRule},
      {"seat and lock", {Op::LockPlacement{}, Op::MoveSeat{}}, kSeatRule},
      {"folder then project order", {folder_made(), Op::MoveProject{}}, kProjectOrderRule},
      {"dismissal then lock", {Op::DismissSuggestion{}, Op::LockPlacement{}}, kLockRule},
      {"host move then canvas move", {Op::MoveProjectIntoHost{}, Op::MoveCanvasIntoProject{}},
       std::string("move_canvas_into_project") + kCanvasMoveRule},
      {"emoji after a folder", {folder_filled(), Op::SetCanvasEmoji{}}, std::string("set_canvas_emoji") + kNameRule},
      // One rule, two operations: the first in batch order is named.
      {"unplug then plug", {Op::UnplugMachine{}, Op::PlugMachine{}}, std::string("unplug_machine") + kPlugRule},
      {"emoji then mark", {Op::SetCanvasEmoji{}, Op::SetProjectMark{}}, std::string("set_canvas_emoji") + kNameRule},
      {"folder filled then made", {text_card(), folder_filled(), folder_made()},
       std::string("update_object with folder content") + kFolderRule},
      // Allowed.
      {"empty batch", {}, std::nullopt},
      {"a text card", {text_card()}, std::nullopt},
      {"a card made a text again", {Op::UpdateObject{.id = ObjectId("obj_c"), .content = TextContent{}}}, std::nullopt},
      {"a canvas, a move, a binding",
       {canvas("obj_c"), Op::MovePlacement{}, Op::BindAgent{}, Op::AnswerQuestion{}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Refusal> refusal = rules::agent_ops_refusal(c.batch);
    if (!c.sentence) {
      // The text behind "<<" is evaluated only when the check fails, that is, when there is a
      // refusal to read the message from.
      EXPECT_FALSE(refusal) << c.name << ": " << refusal->message;
      continue;
    }
    // ASSERT rather than EXPECT: the lines below read through the optional and must not run when
    // it is empty.
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->status, 403) << c.name;
    EXPECT_EQ(refusal->message, *c.sentence) << c.name;
  }
}

// Makes every alternative of the operation variant by its index, with default values. A kind added
// to the variant joins the test by itself, provided it can be made without arguments.
template <std::size_t... I>
std::vector<Op> one_of_each(std::index_sequence<I...>) {
  return {Op(std::in_place_index<I>)...};
}

// Each kind is tried alone with default values. The folder rule has no entry in the set because it
// depends on content: create_object and update_object are expected to pass here, and the table
// above covers them with a folder inside.
TEST(AgentOpsRefusal, FifteenKindsAreAPersonsOwnAndTheRestPass) {
  const std::set<std::string> persons = {
      "move_component_template_global", "move_component_template_into_project", "set_project_mark",
      "set_project_name", "set_canvas_emoji", "move_seat", "move_project", "lock_placement", "dismiss_suggestion",
      "plug_machine", "unplug_machine", "move_canvas_out_of_project", "move_canvas_into_project",
      "move_project_out_of_host", "move_project_into_host"};
  for (const Op& op : one_of_each(std::make_index_sequence<std::variant_size_v<WorkspaceOpVariant>>{})) {
    // The name is read from the operation's JSON form, so the set above lists the names used
    // there.
    const std::string tag = json::to_value(op).as_object().find("op")->as_string();
    const std::optional<Refusal> refusal = rules::agent_ops_refusal({op});
    EXPECT_EQ(refusal.has_value(), persons.contains(tag)) << tag;
    // The four kinds left out have sentences of their own, compared whole in the rule table above.
    if (refusal && tag != "move_seat" && tag != "move_project" && tag != "lock_placement" &&
        tag != "dismiss_suggestion") {
      EXPECT_TRUE(refusal->message.starts_with(tag + " ")) << refusal->message;
    }
  }
}

TEST(Refusals, ConstructorsWordAndStatus) {
  EXPECT_EQ(Refusal::unauthorized(), (Refusal{"invalid or missing token", 401}));
  EXPECT_EQ(rules::over_cap(), (Refusal{"the file is larger than the 32 MB this host takes in one upload", 413}));
  EXPECT_EQ(rules::anothers_question_refusal(ObjectId("obj_q")),
            (Refusal{"obj_q is a question another session asked; only the session that asked a question closes it, "
                     "with what the human said to it",
                     403}));
  EXPECT_EQ(rules::folder_refusal("naming a folder"),
            (Refusal{std::string("naming a folder") + kFolderRule, 403}));

  // A store error keeps its own sentence: what the request asked is a 400,
  // the log or the disk failing under the host a 500.
  const std::vector<StoreError> askeds = {
      StoreError{StoreError::UnknownProject{ProjectId("prj_gone")}},
      StoreError{StoreError::AlreadyApplied{BatchId("bch_1")}},
      StoreError{StoreError::Invalid{reducer::ReducerError{reducer::ReducerError::Containment{"no"}}}},
      StoreError{StoreError::ProjectMoved{ProjectId("prj_away"), protocol::Place{protocol::place::Cloud{}}}},
  };
  // The expected sentence is the error's own, so this loop pins the status and the unchanged
  // passing on of the text.
  for (const StoreError& error : askeds) {
    EXPECT_EQ(Refusal::from(error), (Refusal{error.message(), 400})) << error.message();
  }
  // One sentence is spelled out, since the loop above would also accept a changed wording of
  // message().
  EXPECT_EQ(Refusal::from(askeds[0]).message, "this host does not serve project prj_gone");
  const std::vector<StoreError> failures = {
      StoreError{StoreError::Log{core::LogError{core::LogError::Backend{"database or disk is full"}}}},
      StoreError{StoreError::Log{core::LogError{core::LogError::FormatTooNew{13}}}},
      StoreError{StoreError::Io{core::IoError::of(std::make_error_code(std::errc::no_space_on_device), "/data")}},
  };
  for (const StoreError& error : failures) {
    EXPECT_EQ(Refusal::from(error), (Refusal{error.message(), 500})) << error.message();
  }
}

// The status follows the reason: 404 for an unknown machine or a missing folder, 400 for a path
// that is a file, and 403 for a folder that may not be read.
TEST(Refusals, MachineFailuresByCase) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  struct Case {
    MachineError error;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {MachineError{std::string("mch_x is not one of this project's machines")}, 404},
      {MachineError{ListError{ListError::Kind::missing, "/nowhere", {}}}, 404},
      {MachineError{ListError{ListError::Kind::not_a_folder, "/etc/hosts", {}}}, 400},
      {MachineError{ListError{ListError::Kind::unreadable, "/root", denied}}, 403},
  };
  for (const Case& c : cases) {
    const Refusal refusal = rules::machine_refusal(c.error);
    EXPECT_EQ(refusal.status, c.status) << c.error.message();
    EXPECT_EQ(refusal.message, c.error.message());
  }
  // Index 2 is the not_a_folder row; rows put in front of it would shift it.
  EXPECT_EQ(rules::machine_refusal(cases[2].error).message, "/etc/hosts is a file, not a folder");
}

TEST(Refusals, ProjectIdsNoCallerMayName) {
  const std::string malformed = "a project id is prj_ followed by up to 64 letters, digits, _ or -";
  struct Case {
    std::string id;
    std::optional<std::string> refused;
  };
  // The limit counts what follows "prj_": 64 characters pass and 65 do not. Letters are ASCII
  // only, so the two-byte letter in "prj_\xc3\xa9" is refused, and the prefix must be lower case.
  // "prj_global" is well formed but reserved, hence its own sentence.
  const std::vector<Case> cases = {
      {"prj_k3m9x2pq", std::nullopt},
      {"prj_default", std::nullopt},
      {"prj_Twin-b_2", std::nullopt},
      {"prj_" + std::string(64, 'a'), std::nullopt},
      {"prj_global", "prj_global is the global scope, not a project a request may name"},
      {"prj_", malformed},
      {"", malformed},
      {"obj_abc", malformed},
      {"PRJ_abc", malformed},
      {"prj_a/b", malformed},
      {"prj_a b", malformed},
      {"prj_a.b", malformed},
      {"prj_\xc3\xa9", malformed},
      {"prj_" + std::string(65, 'a'), malformed},
  };
  for (const Case& c : cases) {
    const auto refusal = rules::project_id_refusal(ProjectId(c.id));
    // Comparing optionals lets one line check both outcomes: no refusal against no sentence, or
    // the exact sentence.
    EXPECT_EQ(refusal ? std::optional(refusal->message) : std::nullopt, c.refused) << c.id;
    if (refusal) {
      EXPECT_EQ(refusal->status, 400) << c.id;
    }
  }
}

TEST(MediaTypes, AcceptedAndRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly one "/" is needed, but either side of it may be empty. Parameters fail because blanks,
  // ";" and "=" are not among the accepted characters. The length limit counts the whole text:
  // "a/" and 125 letters make 127 bytes and pass.
  const std::vector<Case> cases = {
      {"image/png", true},
      {"image/svg+xml", true},
      {"application/vnd.oasis.opendocument.text+zip", true},
      {"x-my_type/sub-type.v1", true},
      {"/", true},
      {"text/", true},
      {"/plain", true},
      {"text/plain; charset=utf-8", false},
      {"text/plain;charset=utf-8", false},
      {"a/b=c", false},
      {"text/plain/extra", false},
      {"textplain", false},
      {"", false},
      {"image/pngé", false},
      {" image/png", false},
      {"image/p*g", false},
      {"a/" + std::string(125, 'b'), true},   // 127 bytes
      {"a/" + std::string(126, 'b'), false},  // 128 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(rules::media_type_ok(c.text), c.ok) << "'" << c.text << "'";
}

// The two functions differ in what they do with a bad type: declared_media_type refuses the
// request, while safe_media_type falls back to a general binary type.
TEST(MediaTypes, DeclaredAndServed) {
  const Refusal refused{"the request's Content-Type must be the file's media type, like image/png or application/pdf",
                        400};
  // Blanks and tabs around the type are trimmed before it is judged, although media_type_ok itself
  // refuses a leading blank.
  EXPECT_EQ(rules::declared_media_type("  image/png \t"), "image/png");
  EXPECT_EQ(rules::declared_media_type("application/pdf"), "application/pdf");
  EXPECT_EQ(rules::declared_media_type(std::nullopt), std::unexpected(refused));
  // A header with nothing but blanks gets the same refusal as a missing one.
  EXPECT_EQ(rules::declared_media_type("   "), std::unexpected(refused));
  EXPECT_EQ(rules::declared_media_type("text/html; charset=utf-8"), std::unexpected(refused));

  EXPECT_EQ(rules::safe_media_type("image/webp"), "image/webp");
  EXPECT_EQ(rules::safe_media_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(rules::safe_media_type("text/html; charset=utf-8"), "application/octet-stream");
  // A line break inside a header value would begin another header line, so such a type must not
  // come back as it was.
  EXPECT_EQ(rules::safe_media_type("text/html\r\nx-injected: 1"), "application/octet-stream");
}

// Only the characters are judged, not the length: the empty text, 22 digits and 64 digits all
// pass.
TEST(BlobHashes, HexadecimalOfEitherCase) {
  EXPECT_TRUE(rules::blob_hash_ok(""));
  EXPECT_TRUE(rules::blob_hash_ok("0123456789abcdefABCDEF"));
  EXPECT_TRUE(rules::blob_hash_ok(std::string(64, 'a')));
  // Each text has at least one character that is no hexadecimal digit, such as the "x" of "0x12"
  // or the line feed in the middle of another.
  for (const char* bad : {"abcg", "ab cd", "ab/cd", "../etc", "ab\ncd", "0x12"}) {
    EXPECT_FALSE(rules::blob_hash_ok(bad)) << bad;
  }
}

TEST(ClientMessages, VersionRefusal) {
  EXPECT_EQ(rules::version_refusal("0"), std::nullopt);
  // The version is compared as text, not as a number: "00" and " 0" are refused though both could
  // be read as zero.
  for (const char* other : {"1", "", "00", " 0"}) {
    EXPECT_EQ(rules::version_refusal(other),
              ServerMessage(server::Error{"client speaks protocol " + std::string(other) + ", host speaks 0"}))
        << "'" << other << "'";
  }
}

TEST(ClientMessages, TheCursorFollowsWelcomesAndAppliedOnly) {
  // A session that has been sent nothing stands at 0, which is the number the first delivered()
  // answer carries.
  rules::Session session{.client_device = DeviceId("dev_1")};
  EXPECT_EQ(rules::delivered(ProjectId("prj_a"), BatchId("bch_1"), session),
            ServerMessage(server::Applied{ProjectId("prj_a"), {}, std::nullopt, BatchId("bch_1"), 0}));

  // A welcome sets both parts of the cursor, the number and the log it belongs to.
  session.advance(server::Welcome{.seq = 40, .log = LogId("log_h")});
  EXPECT_EQ(session.sent_seq, 40);
  EXPECT_EQ(session.sent_log, LogId("log_h"));
  session.advance(server::HistoryState{ProjectId("prj_a"), true, false});
  session.advance(server::Error{"no"});
  // Neither the history state nor the error moved the cursor from 40.
  EXPECT_EQ(session.sent_seq, 40);
  session.advance(server::Applied{.project = ProjectId("prj_a"), .seq = 44});
  EXPECT_EQ(session.sent_seq, 44);
  // The applied message moved the number from 40 to 44 but left the log that the welcome had set.
  EXPECT_EQ(session.sent_log, LogId("log_h"));
  // delivered() reports the session's current number, 44 by now, with the batch it was asked about
  // and no events.
  EXPECT_EQ(rules::delivered(ProjectId("prj_a"), BatchId("bch_2"), session),
            ServerMessage(server::Applied{ProjectId("prj_a"), {}, std::nullopt, BatchId("bch_2"), 44}));

  // The device becomes part of the actor when the session has one; a default session gives the
  // plain web actor.
  EXPECT_EQ(session.actor(), Actor::human("web", DeviceId("dev_1")));
  EXPECT_EQ(rules::Session{}.actor(), Actor::human("web"));
}

// A refusal that belongs to a batch names it, so the client can tell which one failed; without a
// batch the same sentence goes out as a general error.
TEST(ClientMessages, RefusedWithABatchElseAnError) {
  const StoreError error{StoreError::UnknownProject{ProjectId("prj_x")}};
  EXPECT_EQ(rules::refusal(BatchId("bch_1"), error),
            ServerMessage(server::Refused{BatchId("bch_1"), "this host does not serve project prj_x"}));
  EXPECT_EQ(rules::refusal(std::nullopt, error), ServerMessage(server::Error{"this host does not serve project prj_x"}));
}

TEST(AgentConversions, ActorQuestionAnswersAndCompiledText) {
  const AdapterHello hello{.session = SessionId("s1"), .runtime = RuntimeId("codex")};
  EXPECT_EQ(rules::agent_actor(hello), Actor::agent(SessionId("s1"), RuntimeId("codex")));

  AgentAskRequest ask{.hello = hello,
                      .ask = AgentAsk{.prompt = "Which one?", .options = {QuestionOption(std::string("a"))},
                                      .allow_free_text = true},
                      .object = ObjectId("obj_q")};
  // The request has no label yet, so the prompt serves as the label too.
  EXPECT_EQ(rules::question_op(ask),
            Op(Op::CreateObject{.id = ObjectId("obj_q"), .label = "Which one?",
                                .content = QuestionContent{.prompt = "Which one?",
                                                           .options = {QuestionOption(std::string("a"))},
                                                           .allow_free_text = true}}));
  // From here the request brings its own label and a placement: the label takes the prompt's
  // place, and the placement is passed on unchanged.
  ask.ask.label = "Pick";
  ask.placement = PlacementRequest{.id = PlacementId("plc_q"), .container = ObjectId("obj_c")};
  const Op labelled = rules::question_op(ask);
  const auto* made = std::get_if<Op::CreateObject>(&labelled);
  // Stops the test before a null pointer is read, should the operation be of another kind.
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->label, "Pick");
  EXPECT_EQ(made->placement, ask.placement);
  EXPECT_EQ(made->fill, std::nullopt);

  // The text card between the two answers must yield no intent, and the answers keep their order.
  const std::vector<Op> batch = {
      Op::AnswerQuestion{.id = ObjectId("obj_q1"), .answer = QuestionAnswer{.object = ObjectId("obj_pick")}},
      text_card(),
      Op::AnswerQuestion{.id = ObjectId("obj_q2"), .answer = QuestionAnswer{.option = "b", .text = "because"}},
  };
  // The last list of an intent holds the question, followed by the object picked as the answer if
  // there is one: two ids for the first answer, one for the second, which has only an option and a
  // text.
  EXPECT_EQ(rules::answer_intents(batch),
            (std::vector<rules::AnswerIntent>{
                {ObjectId("obj_q1"), AnswerPayload{.question = ObjectId("obj_q1"), .object = ObjectId("obj_pick")},
                 {ObjectId("obj_q1"), ObjectId("obj_pick")}},
                {ObjectId("obj_q2"), AnswerPayload{.question = ObjectId("obj_q2"), .option = "b", .text = "because"},
                 {ObjectId("obj_q2")}},
            }));

  // Four contents: plain text in a create and in an update, which become documents; text that is a
  // document already; and code, which stays code although it begins like a heading.
  const std::vector<Op> sent = {
      Op::CreateObject{.id = ObjectId("obj_t"), .content = TextContent{.text = "# Title\n\nbody"}},
      Op::UpdateObject{.id = ObjectId("obj_u"), .content = TextContent{.text = "plain"}},
      Op::UpdateObject{.id = ObjectId("obj_d"), .content = TextContent::markdown("kept")},
      Op::CreateObject{.id = ObjectId("obj_k"), .content = CodeContent{.text = "# not markdown"}},
  };
  const std::vector<Op> compiled = rules::compile_text_documents(sent);
  // Each operation keeps its place, and the checks below rely on that by using the same index on
  // both sides.
  ASSERT_EQ(compiled.size(), sent.size());
  const auto& made_text = (std::get<Op::CreateObject>(compiled[0]).content).get<TextContent>();
  // The plain text must be gone once the document is there, so that the content does not carry
  // both forms.
  EXPECT_FALSE(made_text.text);
  ASSERT_TRUE(made_text.doc);
  EXPECT_EQ(*made_text.doc, (TextContent{.text = "# Title\n\nbody"}.document()));
  const auto& updated = (std::get<Op::UpdateObject>(compiled[1]).content).get<TextContent>();
  EXPECT_FALSE(updated.text);
  EXPECT_TRUE(updated.doc);
  EXPECT_EQ(compiled[2], sent[2]) << "a document stays as it is";
  EXPECT_EQ(compiled[3], sent[3]) << "other contents are copied";
}

std::shared_ptr<Machine> machine() { return std::make_shared<StillMachine>(); }

// Moves each store into the vector. A braced list would copy its elements, because an initializer
// list gives only const access to them. The arguments are moved from even when they are named
// variables.
template <class... S>
std::vector<Store> list(S&&... stores) {
  std::vector<Store> out;
  (out.push_back(std::move(stores)), ...);
  return out;
}

// The project of an agent request, by the state of the host.
TEST(ProjectFor, NamedElseBoundElseTheOnlyOne) {
  ScratchDir dir;
  {
    // The inner scope destroys both writers before the stores below are opened on the same
    // directory.
    Writer a(dir.path(), "prj_a");
    a.write(Actor::human("web"), {canvas("obj_a")});
    Writer b(dir.path(), "prj_b");
    b.write(Actor::human("web"), {canvas("obj_b")});
    // Ties the session "s-bound" to a canvas of prj_b; the case "bound in the second project"
    // rests on this event.
    b.write(Actor::human("web"), {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_b"),
                                                .session = SessionId("s-bound")}});
  }
  const Refusal none{"no project yet; make one on the home", 400};
  const Refusal several{
      "this host serves several projects and this request names none; send the project on the adapter handshake", 400};
  // Without a second argument the handshake names no project, and the rule has to find one by
  // other means.
  const auto hello = [](const char* session, std::optional<const char*> project = std::nullopt) {
    AdapterHello h{.session = SessionId(session), .runtime = RuntimeId("codex")};
    if (project) h.project = ProjectId(*project);
    return h;
  };

  Host empty(list(), SessionLedger{}, LogId("log_x"), machine());
  Host one(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  Host two(list(open_store(dir.path(), "prj_a"), open_store(dir.path(), "prj_b")), SessionLedger{}, LogId("log_x"),
           machine());
  struct Case {
    const char* name;
    // A reference, so the three hosts above must outlive the table; several rows share one host.
    const Host& host;
    AdapterHello hello;
    std::expected<ProjectId, Refusal> expected;
  };
  // The rows follow the order of the rule. A named project is returned as it is, even when the
  // host does not serve it. Next comes the project where the session is bound, then the only
  // project there is. With none or several left the request is refused, each with its own
  // sentence.
  const std::vector<Case> cases = {
      {"named, even when not served", two, hello("s", "prj_elsewhere"), ProjectId("prj_elsewhere")},
      {"named on an empty host", empty, hello("s", "prj_a"), ProjectId("prj_a")},
      {"bound in the second project", two, hello("s-bound"), ProjectId("prj_b")},
      {"unbound, one project", one, hello("s-unbound"), ProjectId("prj_a")},
      {"unbound, no project", empty, hello("s"), std::unexpected(none)},
      {"unbound, two projects", two, hello("s-unbound"), std::unexpected(several)},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::project_for(c.host, c.hello), c.expected) << c.name;
}

// Each write below makes one event, numbered 1 to 3. The bounds are not alike: `after` leaves its
// own number out, while `before` includes it.
TEST(HistoryRead, TailWindowAndTheirRefusals) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a");
    a.write(Actor::human("web"), {canvas("obj_a")});
    a.write(Actor::human("web"), {card("obj_1", "obj_a")});
    a.write(Actor::human("web"), {card("obj_2", "obj_a")});
  }
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  // Taken before any read, so that the end of the test can show that neither the log nor the state
  // has moved.
  const std::int64_t last = host::last_seq_of(host.stores());
  const WorkspaceSnapshot before = host.store(ProjectId("prj_a")).value()->state().snapshot();

  const auto both = rules::history_read(host, ProjectId("prj_a"), 3, 1);
  EXPECT_EQ(both, std::unexpected(Refusal{"a history read names before or after, not both", 400}));

  const auto whole = rules::history_read(host, ProjectId("prj_a"), std::nullopt, std::nullopt);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->events.size(), 3u);
  EXPECT_FALSE(whole->floor);

  // After 1 leaves the events 2 and 3.
  const auto tail = rules::history_read(host, ProjectId("prj_a"), std::nullopt, 1);
  ASSERT_TRUE(tail) << tail.error().message;
  ASSERT_EQ(tail->events.size(), 2u);
  EXPECT_EQ(tail->events.front().seq, 2);
  EXPECT_FALSE(tail->floor);
  EXPECT_FALSE(tail->earlier);

  // Asking after the last event gives an empty page, not a refusal.
  const auto nothing_after = rules::history_read(host, ProjectId("prj_a"), std::nullopt, last);
  ASSERT_TRUE(nothing_after);
  EXPECT_TRUE(nothing_after->events.empty());

  // Before 2 gives two events, 1 and 2, so the bound itself is part of the page.
  const auto bounded = rules::history_read(host, ProjectId("prj_a"), 2, std::nullopt);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->events.size(), 2u);

  // An unknown project is refused both with a bound and without one. The first pair spells out its
  // type so that the element type of the list can be deduced.
  for (auto [before_seq, after_seq] : {std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>{
                                           std::nullopt, 0},
                                       {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(rules::history_read(host, ProjectId("prj_gone"), before_seq, after_seq),
              std::unexpected(Refusal{"this host does not serve project prj_gone", 400}));
  }
  // Reading and refusing change nothing.
  EXPECT_EQ(host::last_seq_of(host.stores()), last);
  EXPECT_EQ(host.store(ProjectId("prj_a")).value()->state().snapshot(), before);
}

// A page read away from the host, from where it was asked for, ends where
// the log ended then, whatever was written since.
TEST(HistoryRead, APageReadAwayFromTheHostEndsWhereTheLogEndedWhenAsked) {
  ScratchDir dir;
  {
    Writer a(dir.path(), "prj_a");
    a.write(Actor::human("web"), {canvas("obj_a")});
    a.write(Actor::human("web"), {card("obj_1", "obj_a")});
  }
  Host host(list(open_store(dir.path(), "prj_a")), SessionLedger{}, LogId("log_x"), machine());
  // The log ends at 2 here; the event written further down gets 3.
  const std::int64_t asked = host::last_seq_of(host.stores());
  // Captures where to read and where to stop. The read itself happens later through
  // history_read_in, which takes this source instead of the host.
  const auto source = rules::history_source(host, ProjectId("prj_a"), std::nullopt, std::nullopt);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->last, asked);
  // The source is refused on the same grounds and with the same sentences as a direct
  // history_read.
  EXPECT_EQ(rules::history_source(host, ProjectId("prj_a"), 1, 1),
            std::unexpected(Refusal{"a history read names before or after, not both", 400}));
  EXPECT_EQ(rules::history_source(host, ProjectId("prj_gone"), std::nullopt, std::nullopt),
            std::unexpected(Refusal{"this host does not serve project prj_gone", 400}));
  {
    // Written after the source was taken, through a writer of its own; the event must not show up
    // in pages read from that source.
    Writer later(dir.path(), "prj_a");
    later.write(Actor::human("web"), {canvas("obj_b")});
  }
  // A refused page becomes an empty list. All the expected lists below have entries, so a refusal
  // still fails the comparison.
  const auto seqs = [](const std::expected<HistoryWindow, Refusal>& page) {
    std::vector<std::int64_t> out;
    if (page) {
      for (const WorkspaceEvent& event : page->events) out.push_back(event.seq);
    }
    return out;
  };
  EXPECT_EQ(seqs(rules::history_read_in(*source, std::nullopt, std::nullopt)), (std::vector<std::int64_t>{1, 2}));
  // After 1 gives only event 2 here, where the direct read at the end gives 2 and 3 for the same
  // bound.
  EXPECT_EQ(seqs(rules::history_read_in(*source, std::nullopt, 1)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(seqs(rules::history_read_in(*source, 1, std::nullopt)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(seqs(rules::history_read(host, ProjectId("prj_a"), std::nullopt, 1)), (std::vector<std::int64_t>{2, 3}))
      << "asked for again, the page reaches the new end";
}

}  // namespace
}  // namespace corvane::host_core
