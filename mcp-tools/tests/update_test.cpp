// workspace_update against the stub host: what a call sends for each kind
// of object, the text edit against a revision, the three states of the
// paper colour, and every refusal, which sends nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/section.hpp"
#include "corvane/mcp_tools/tools/update.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using protocol::ObjectContent;
using protocol::ObjectId;
using protocol::WorkspaceOp;
using testing::summary;
using testing::TempDir;

// A test scripts the view with `holding` or `holding_value`, makes the call through `update` or
// `call`, and compares the operations the stub took. `update` is for calls that must succeed;
// refusals go through `call`, which hands back the error.
class UpdateTest : public testing::ToolsTest {
 protected:
  // The view holds one object, `obj_x`, with this content at `version`.
  void holding(const ObjectContent& content, std::string_view kind, std::uint32_t version = 7) {
    holding_value(json::to_value(content), kind, version);
  }
  // Takes raw JSON so that a test can list an object with content no typed value could hold, or
  // with none at all.
  void holding_value(std::optional<json::Value> content, std::string_view kind, std::uint32_t version = 7) {
    // `sent_ops` gathers the operations of the batches the stub has recorded, so a loop over cases
    // needs a clean stub each time, or one case would count the operations of the case before.
    ASSERT_TRUE(stub_->reset());
    serve_view(protocol::AgentReadView{.project = protocol::ProjectId("prj_a"),
                                       .objects = {summary("obj_x", kind, std::move(content), version)}});
  }
  std::vector<WorkspaceOp> update(std::string_view members) {
    // `members` is spliced in behind the identifier and so must be empty or begin with a comma:
    // `,"fill":null` gives `{"object_id":"obj_x","fill":null}`.
    auto result = call("workspace_update", R"({"object_id":"obj_x")" + std::string(members) + "}");
    EXPECT_TRUE(result) << members << ": " << (result ? "" : result.error().message);
    if (result) {
      EXPECT_EQ(result->content.at(0).text, "updated obj_x");
    }
    return sent_ops();
  }
  static WorkspaceOp::UpdateObject only_update(const std::vector<WorkspaceOp>& ops) {
    EXPECT_EQ(ops.size(), 1u);
    // A wrong count or another kind of operation yields an empty update, so that neither the index
    // nor `std::get` is reached without its value.
    if (ops.size() != 1 || !std::holds_alternative<WorkspaceOp::UpdateObject>(ops[0])) return {};
    return std::get<WorkspaceOp::UpdateObject>(ops[0]);
  }
  // A text card as the host presents it: its markdown beside its document.
  static json::Value presented(const protocol::TextContent& text) {
    json::Value value = json::to_value(ObjectContent{text});
    // The extra member belongs to the view alone. The tests expect content without it to be sent
    // back, so a tool that copied the shown object as it stands would fail them.
    value.as_object().emplace("text", text.as_markdown());
    return value;
  }

  TempDir files_;
};

TEST_F(UpdateTest, WithOnlyItsIdentifierAnObjectIsSentBackAsItIs) {
  // An edit with an empty list leaves the words as they are but yields a document whose blocks
  // have addresses, which the next check confirms.
  const auto addressed = protocol::TextContent{.doc = protocol::TextContent::markdown("one\n\ntwo").document().edited(
                                                   std::vector<richtext::TextEdit>{}).value()};
  // Without addresses here, the comparison of contents below could not show that they survive the
  // round trip.
  ASSERT_FALSE(addressed.doc->block_ids.empty());
  struct Case {
    std::string kind;
    json::Value shown;
    ObjectContent sent;
  };
  const std::vector<Case> cases{
      {"text", presented(addressed), addressed},
      {"code", json::to_value(ObjectContent{protocol::CodeContent{"ls", "sh"}}), protocol::CodeContent{"ls", "sh"}},
      {"image", json::to_value(ObjectContent{protocol::ImageContent{.blob = {"h", "image/png", 3}}}),
       protocol::ImageContent{.blob = {"h", "image/png", 3}}},
      {"canvas", json::to_value(ObjectContent{protocol::CanvasContent{.emoji = "🧭"}}),
       protocol::CanvasContent{.emoji = "🧭"}},
  };
  for (const Case& c : cases) {
    holding_value(c.shown, c.kind);
    // Members the kind does not use change nothing.
    const std::string ignored = c.kind == "canvas" ? R"(,"text":"words")" : R"(,"layout":{"cell":96})";
    // `layout` is a canvas's own member, so the canvas gets `text` as its unused one and the other
    // kinds get `layout`. The call gives version 3 while the view is at 7, which does not matter
    // as long as no text is replaced.
    const auto sent = only_update(update(R"(,"html":"<p>","anchor":"A","version":3)" + ignored));
    EXPECT_EQ(sent.id, ObjectId("obj_x")) << c.kind;
    EXPECT_EQ(sent.content, c.sent) << c.kind;
    // No label and no fill in the operation means that the call mentioned neither; a fill of null
    // would be a value of its own.
    EXPECT_EQ(sent.label, std::nullopt) << c.kind;
    EXPECT_EQ(sent.fill, std::nullopt) << c.kind;
  }
}

TEST_F(UpdateTest, AFileCardIsReadAgainAndItsHashRecordedAnew) {
  const std::string path = (files_.path() / "notes.md").string();
  const std::string now = "# Notes\n\nfresh\n\n## Todo\n\n- a\n";
  // The temporary stream closes at the end of this statement, so the words are on disk before the
  // tool reads the file.
  std::ofstream(path) << now;
  // The expected hash is worked out from the same words through `file::resolve`, for the section
  // under the anchor or, without one, with no anchor given.
  const auto hash_of = [&](std::optional<std::string_view> anchor) { return file::resolve(now, anchor)->hash; };
  struct Case {
    std::string members;
    std::optional<std::string> anchor;
  };
  // Leaving the anchor out keeps the card's "Notes", a new one replaces it, and a blank one
  // removes it.
  const std::vector<Case> cases{{"", "Notes"}, {R"(,"anchor":"Todo")", "Todo"}, {R"(,"anchor":" ")", std::nullopt}};
  for (const Case& c : cases) {
    holding(protocol::FileContent{.path = path, .anchor = "Notes", .hash = "stale", .machine = protocol::host_machine()},
            "file");
    const auto sent = only_update(update(c.members + R"(,"text":"ignored")"));
    // The hash must be that of the current words and not the held "stale". The expected card sets
    // no machine, though the held one does.
    EXPECT_EQ(sent.content, (ObjectContent{protocol::FileContent{.path = path, .anchor = c.anchor,
                                                                 .hash = hash_of(c.anchor)}}))
        << c.members;
  }
  std::filesystem::remove(path);
  // The view still holds the card from the last case, so the missing file is what makes this call
  // fail.
  auto gone = call("workspace_update", R"({"object_id":"obj_x"})");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("`" + path + "` cannot be read: No such file or directory."));
}

TEST_F(UpdateTest, NewWordsAreBlockEditsAgainstTheRevision) {
  const protocol::TextContent before{.doc = protocol::TextContent::markdown("keep\n\nchange").document().edited(
                                         std::vector<richtext::TextEdit>{}).value()};
  holding_value(presented(before), "text", 7);
  // The document has addressed blocks, so replacing its words without `version` is refused,
  // although the view just read carries revision 7.
  auto refused = call("workspace_update", R"({"object_id":"obj_x","text":"keep\n\nchanged"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (tools::ToolError{-32602, "read this document's revision with workspace_read and pass "
                                                       "version before replacing its text"}));
  EXPECT_TRUE(sent_ops().empty());

  struct Case {
    std::string members;
    bool restyled;
  };
  // Any styling member beside the text adds a second operation. `"fill":null` counts as one,
  // because null asks for a change where an absent member does not.
  for (const Case& c : {Case{"", false}, Case{R"(,"label":"L")", true}, Case{R"(,"fill":null)", true},
                        Case{R"(,"fit":true)", true}, Case{R"(,"form":"cloud")", true}}) {
    holding_value(presented(before), "text", 7);
    const auto ops = update(R"(,"version":5,"text":"keep\n\nchanged")" + c.members);
    ASSERT_EQ(ops.size(), c.restyled ? 2u : 1u) << c.members;
    const auto& edit = std::get<WorkspaceOp::EditText>(ops[0]);
    // The base is the 5 the caller passed, not the 7 of the view: the edit is made against the
    // revision the caller says it has read.
    EXPECT_EQ(edit.base_version, 5u);
    // Holds for the case with a label too: the label does not travel on the text edit.
    EXPECT_EQ(edit.label, std::nullopt);
    EXPECT_TRUE(edit.group.starts_with("bch_")) << edit.group;
    // The edits are applied to the old document and the outcome is compared, so the test does not
    // depend on how the change is split into edits.
    const auto edited = before.doc->edited(edit.edits);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->content, protocol::TextContent::markdown("keep\n\nchanged").document().content);
    // The block kept keeps its address.
    EXPECT_EQ(edited->block_ids.front(), before.doc->block_ids.front());
    if (!c.restyled) continue;
    const auto& restyle = std::get<WorkspaceOp::UpdateObject>(ops[1]);
    const auto& text = restyle.content.get<protocol::TextContent>();
    // The restyling follows the text edit and carries a whole card, so its document has to be the
    // edited one; with the old one it would bring the old words back.
    EXPECT_EQ(text.doc, *edited) << c.members;
    EXPECT_EQ(text.text, std::nullopt);
  }
}

TEST_F(UpdateTest, AnUnaddressedTextNeedsNoRevisionAndTakesTheOneJustRead) {
  // This card has plain `text` and no document, hence no block addresses an edit could miss. The
  // call needs no version then, and the view's 9 becomes the base. Its fit and form are not
  // mentioned in the call, so no second operation follows.
  holding(protocol::TextContent{.text = "old words", .fit = true, .form = protocol::TextForm::diamond}, "text", 9);
  const auto ops = update(R"(,"text":"new words")");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(std::get<WorkspaceOp::EditText>(ops[0]).base_version, 9u);
}

TEST_F(UpdateTest, FitFormAndFillRestyleTheCardAsItStands) {
  const protocol::TextContent card{.doc = protocol::TextContent::markdown("a").document().edited(
                                       std::vector<richtext::TextEdit>{}).value(),
                                   .fit = true,
                                   .form = protocol::TextForm::cloud};
  struct Case {
    std::string members;
    bool fit;
    protocol::TextForm form;
    // Two layers tell three states apart: an empty outer optional is a colour not mentioned, an
    // empty inner one is null, and a string is a colour.
    std::optional<std::optional<std::string>> fill;
  };
  // An empty `std::optional<std::string>` fills the outer layer, so the third row expects null and
  // not absence. In the last row `"fit":null` leaves the card's fit at true, unlike the fill,
  // where null is a change.
  const std::vector<Case> cases{
      {R"(,"form":"rectangle")", true, protocol::TextForm::rectangle, std::nullopt},
      {R"(,"fit":false)", false, protocol::TextForm::cloud, std::nullopt},
      {R"(,"fill":null)", true, protocol::TextForm::cloud, std::optional<std::string>()},
      {R"(,"fill":"red","fit":null)", true, protocol::TextForm::cloud, std::optional<std::string>("red")},
  };
  for (const Case& c : cases) {
    holding_value(presented(card), "text");
    const auto sent = only_update(update(c.members));
    // Starts from the held card, so the document and whatever the call did not name must come back
    // unchanged.
    protocol::TextContent expected = card;
    expected.fit = c.fit;
    expected.form = c.form;
    EXPECT_EQ(sent.content, ObjectContent{expected}) << c.members;
    EXPECT_EQ(sent.fill, c.fill) << c.members;
  }
  // The absent colour is no member at all; null is a member.
  holding_value(presented(card), "text");
  ASSERT_TRUE(call("workspace_update", R"({"object_id":"obj_x","fill":null})"));
  // `body_of` returns a value and `find` a pointer into it, so the whole chain has to stay within
  // one expression. It reads the first request to the path, which is this call's because the stub
  // was reset just before.
  EXPECT_EQ(json::write(*body_of("/v0/agent/ops").find("ops")->as_array()[0].find("fill")), "null");
  holding_value(presented(card), "text");
  ASSERT_TRUE(call("workspace_update", R"({"object_id":"obj_x"})"));
  EXPECT_EQ(body_of("/v0/agent/ops").find("ops")->as_array()[0].find("fill"), nullptr);
}

TEST_F(UpdateTest, ANewPageKeepsThePreviousOne) {
  const protocol::BlobRef old{"old", "text/html", 3};
  const std::vector<protocol::ModuleRef> modules{{"preact", "10.0.0", {"m", "text/javascript", 9}}};
  // `history` and `history_modules` run in parallel, one entry for each earlier page; the first
  // page had no modules.
  holding(protocol::MiniAppContent{.blob = old, .version = 2, .history = {{"first", "text/html", 1}},
                                   .modules = modules, .history_modules = {{}}, .state = json::Value(3)},
          "miniapp");
  const std::string page = "<p>two</p>";
  // The page goes into the JSON text unescaped, which works because it has no quotes or
  // backslashes.
  const auto sent = only_update(update(R"(,"html":")" + page + R"(","text":"ignored")"));
  // Version 2 becomes 3, and the old page and its modules are appended to the two lists, which
  // grow together from one entry to two. The new page starts without modules, while the state is
  // carried over.
  EXPECT_EQ(sent.content, (ObjectContent{protocol::MiniAppContent{
                              .blob = {file::hash(page), "text/html", page.size()},
                              .version = 3,
                              .history = {{"first", "text/html", 1}, old},
                              .modules = {},
                              .history_modules = {{}, modules},
                              .state = json::Value(3)}}));
}

TEST_F(UpdateTest, ALayoutReplacesTheCanvassRuleAndKeepsItsEmoji) {
  holding(protocol::CanvasContent{.emoji = "📐", .layout = protocol::CanvasLayout{.width = 794, .compact = true}},
          "canvas");
  const auto sent = only_update(update(R"(,"layout":{"overlap":"refused","cell":96})"));
  // The new layout is not merged with the old one: width 794 and `compact` are gone, and what
  // remains is the overlap and the cell the call gave.
  EXPECT_EQ(sent.content, (ObjectContent{protocol::CanvasContent{
                              .emoji = "📐", .layout = protocol::CanvasLayout{.overlap = protocol::Overlap::refused,
                                                                               .cell = 96}}}));
}

TEST(LayoutTest, SizesAboveZeroAndTwoOverlapWords) {
  struct Case {
    tools::LayoutRequest layout;
    std::optional<protocol::CanvasLayout> taken;
    std::string refusal;
  };
  // "allowed" and `"compact": false` come out the same as leaving the member out. The overlap word
  // is checked before the sizes, so width -1 together with "never" is refused for the word, and
  // the word must match in case. A size is printed in full digits, so -1e21 appears without an
  // exponent.
  const std::vector<Case> cases{
      {{}, protocol::CanvasLayout{}, ""},
      {{.width = 794, .height = 1123, .overlap = "allowed", .compact = true},
       protocol::CanvasLayout{.width = 794, .height = 1123, .compact = true}, ""},
      {{.cell = 7, .compact = false}, protocol::CanvasLayout{.cell = 7}, ""},
      {{.width = 0}, std::nullopt, "width is a size in world units above zero, not 0"},
      {{.width = 10, .height = -12}, std::nullopt, "height is a size in world units above zero, not -12"},
      {{.cell = -0.5}, std::nullopt, "cell is a size in world units above zero, not -0.5"},
      {{.width = -1e21}, std::nullopt, "width is a size in world units above zero, not -1000000000000000000000"},
      {{.width = -1, .overlap = "never"}, std::nullopt, "overlap is `allowed` or `refused`, not `never`"},
      {{.overlap = "Refused"}, std::nullopt, "overlap is `allowed` or `refused`, not `Refused`"},
  };
  for (const Case& c : cases) {
    auto layout = tools::into_layout(c.layout);
    // `taken` decides which outcome is expected; `refusal` counts only when it is empty of a
    // layout.
    if (c.taken) {
      ASSERT_TRUE(layout) << layout.error().message;
      EXPECT_EQ(*layout, *c.taken);
    } else {
      ASSERT_FALSE(layout) << c.refusal;
      EXPECT_EQ(layout.error(), (tools::ToolError{-32602, c.refusal}));
    }
  }
}

TEST_F(UpdateTest, RefusalsSendNothing) {
  struct Case {
    std::optional<json::Value> content;  // of obj_x
    std::string arguments;
    std::string message;
  };
  const json::Value canvas = json::to_value(ObjectContent{protocol::CanvasContent{}});
  const json::Value text = json::to_value(ObjectContent{protocol::TextContent{.text = "t"}});
  // The two parsed contents are written as JSON because the typed ones cannot express them: a
  // `fit` that is a string and an unknown type. With "oval" the call also replaces the text, and
  // the bad form must stop it before the edit goes out.
  const std::vector<Case> cases{
      {canvas, R"({"object_id":"obj_y"})", "no object obj_y on the workspace"},
      {std::nullopt, R"({"object_id":"obj_x"})", "object has no readable content"},
      {json::parse(R"({"type":"text","fit":"yes"})").value(), R"({"object_id":"obj_x"})",
       "could not read obj_x: invalid type: string \"yes\", expected a boolean"},
      {json::parse(R"({"type":"hologram"})").value(), R"({"object_id":"obj_x"})",
       "could not read obj_x: unknown variant `hologram`, expected one of `text`, `note`, `code`, `file`, `question`, "
       "`image`, `attachment`, `miniapp`, `component_template`, `component_instance`, `annotation`, `canvas`, "
       "`folder`, `ink`, `relation`, `group`"},
      {text, R"({"object_id":"obj_x","form":"oval","text":"u"})",
       "`oval` is not a form a text can take; use one of rectangle, round_rectangle, ellipse, diamond, triangle, "
       "hexagon, parallelogram, cylinder, cloud, arrow_left, arrow_right, speech_bubble"},
      {canvas, R"({"object_id":"obj_x","layout":{"width":0}})", "width is a size in world units above zero, not 0"},
      {canvas, R"({"object_id":"obj_x","layout":{"overlap":"never","width":-1}})",
       "overlap is `allowed` or `refused`, not `never`"},
  };
  for (const Case& c : cases) {
    // The kind says "canvas" even for the text card, and the form is still judged as a text's, so
    // the tool goes by the type inside the content.
    holding_value(c.content, "canvas");
    auto result = call("workspace_update", c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_EQ(result.error(), (tools::ToolError{-32602, c.message})) << c.arguments;
    // The read is the one request made: a refusal may come after looking at the object but must
    // come before anything is sent to the operations route.
    EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read"})) << c.arguments;
  }
}

TEST_F(UpdateTest, TheReadAsksForTheObjectAndAStaleRevisionIsTheHostsToRefuse) {
  holding(protocol::CodeContent{"a", std::nullopt}, "code");
  // Makes the stub refuse the batch in the host's words. The view is at 7 and the call says 5, yet
  // the tool does not compare them itself: it sends the batch and passes the host's message on
  // behind its own prefix.
  ASSERT_TRUE(stub_->rules(
      R"([{"path":"/v0/agent/ops","status":400,"json":{"error":"obj_x is at revision 8, expected 5; keep your draft and read the current revision"}}])"));
  auto result = call("workspace_update", R"({"object_id":"obj_x","text":"b","version":5})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "the workspace refused this: obj_x is at revision 8, expected 5; keep your draft and read the current "
            "revision");
  // The read names the object under `detail`, and names no other.
  EXPECT_EQ(json::write(*body_of("/v0/agent/read").find("detail")), R"(["obj_x"])");
}

}  // namespace
}  // namespace corvane::mcp_tools
