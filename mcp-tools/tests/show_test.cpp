// workspace_show against the stub host: what each kind puts on the
// workspace, where it is placed, the relations it is shown with, and every
// refusal, each sent to the host as nothing at all.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/section.hpp"
#include "corvane/mcp_tools/tools/show.hpp"
#include "tools_support.hpp"

namespace corvane::mcp_tools {
namespace {

using protocol::ObjectId;
using protocol::WorkspaceOp;
using testing::summary;
using testing::TempDir;

// Drives the tool through `call`, then judges it from two sides: the outcome returned, and the
// operations and request bodies the stub host recorded. `SetUp` gives the stub a view holding a
// root canvas and two objects, which the tool reads to find a default canvas and to check relation
// targets. Successful calls go through `created`, which ties the identifier in the result to the
// first operation sent. The stub keeps what it saw until `reset`, so a test making several
// successful calls resets it and serves the view again before the next one. The last two tests
// need no host and check the path helpers directly.
class ShowTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    serve_view(view_);
  }
  // The object the call created, after checking that the result names it.
  WorkspaceOp::CreateObject created(const tools::ToolOutcome<tools::ToolResult>& result) {
    // An EXPECT lets the helper carry on to return a value, since gtest's ASSERT macros need a
    // void function. On failure the caller gets an empty object and its own checks then fail too,
    // instead of `ops[0]` being read from an empty list.
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    const auto ops = sent_ops();
    if (!result || ops.empty() || !std::holds_alternative<WorkspaceOp::CreateObject>(ops[0])) {
      ADD_FAILURE() << "no object was created";
      return {};
    }
    auto object = std::get<WorkspaceOp::CreateObject>(ops[0]);
    EXPECT_EQ(result->content.at(0).text, R"({"object_id":")" + object.id.text() + R"("})");
    // Four characters of prefix and eight of suffix make the 12. The suffix differs from run to
    // run, so the shape is checked and not the value.
    EXPECT_TRUE(object.id.text().starts_with("obj_") && object.id.text().size() == 12) << object.id.text();
    return object;
  }

  // A member rather than a constant, so that a test can change it and serve it again; gtest builds
  // a new fixture for each test, so the change does not carry over. The root is what a placement
  // falls back to when the call names no `canvas`.
  protocol::AgentReadView view_{.project = protocol::ProjectId("prj_a"),
                                .root = ObjectId("obj_root"),
                                .objects = {summary("obj_a", "text"), summary("obj_b", "code")}};
  TempDir files_;
};

// Members that do not belong to a kind are ignored, not refused: a note given a `language` is
// still plain text, and a canvas given a `path` is still empty. A missing `text` becomes an empty
// body.
TEST_F(ShowTest, EachKindBuildsItsContent) {
  struct Case {
    std::string arguments;
    protocol::ObjectContent content;
    std::optional<std::string> fill;
  };
  protocol::TextContent shape = protocol::TextContent::markdown("# Plan\n\n- one");
  shape.fit = true;
  shape.form = protocol::TextForm::ellipse;
  // Code keeps its text byte for byte, the leading tab and both closing newlines included, and an
  // unknown language such as `klingon` is recorded as given.
  const std::vector<Case> cases{
      {R"({"kind":"text","label":"l","text":"# Plan\n\n- one","fit":true,"form":"ellipse","fill":"mauve"})", shape,
       "mauve"},
      {R"({"kind":"note","label":"l","fit":false,"language":"rust"})", protocol::TextContent::markdown(""), {}},
      {R"({"kind":"code","label":"l","text":"\tfn main() {}\n\n","language":"rs"})",
       protocol::CodeContent{"\tfn main() {}\n\n", "rs"}, {}},
      {R"({"kind":"code","label":"l","language":"klingon"})", protocol::CodeContent{"", "klingon"}, {}},
      {R"({"kind":"code","label":"l"})", protocol::CodeContent{"", std::nullopt}, {}},
      {R"({"kind":"canvas","label":"l","path":"/ignored"})", protocol::CanvasContent{}, {}},
  };
  for (const Case& c : cases) {
    // `created` looks at the first operation the stub recorded, so without this reset the second
    // case would be compared with the first case's object.
    ASSERT_TRUE(stub_->reset());
    serve_view(view_);
    const auto object = created(call("workspace_show", c.arguments));
    EXPECT_EQ(object.label, "l") << c.arguments;
    EXPECT_EQ(object.content, c.content) << c.arguments;
    EXPECT_EQ(object.fill, c.fill) << c.arguments;
  }
}

TEST_F(ShowTest, APictureIsStoredByPathAndAPageByItsText) {
  // The upper-case extension must still give `image/jpeg` below.
  const std::string picture = (files_.path() / "shot.JPG").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the call. Its 16 bytes are the size expected in the blob, and not being a real
  // JPEG does not matter, as the type comes from the name.
  std::ofstream(picture) << "not quite a jpeg";
  const auto image =
      created(call("workspace_show", R"({"kind":"image","label":"shot","path":")" + picture + R"(","text":"a chart"})"));
  EXPECT_EQ(image.content, (protocol::ObjectContent{protocol::ImageContent{
                               .blob = {file::hash("not quite a jpeg"), "image/jpeg", 16}, .alt = "a chart"}}));
  // Compared as written JSON, so the order of members counts as well. The source carries the path
  // and not the picture's bytes.
  EXPECT_EQ(json::write(body_of("/v0/agent/blobs")),
            R"({"hello":{"protocol_version":"0","token":null,"session":"ses_tools","runtime":"mcp"},)"
            R"("media_type":"image/jpeg","source":{"source":"path","path":")" +
                picture + R"("}})");

  ASSERT_TRUE(stub_->reset());
  serve_view(view_);
  // Free of quotes and backslashes, so it can be spliced into the JSON arguments and into the
  // expected body without escaping.
  const std::string page = "<!doctype html><p>hi</p>";
  const auto app = created(call("workspace_show", R"({"kind":"miniapp","label":"app","html":")" + page + R"("})"));
  EXPECT_EQ(app.content, (protocol::ObjectContent{protocol::MiniAppContent{
                             .blob = {file::hash(page), "text/html", page.size()}, .version = 1}}));
  EXPECT_EQ(json::write(*body_of("/v0/agent/blobs").find("source")),
            R"({"source":"text","text":")" + page + R"("})");

  // A relative picture path goes to the host as written; the host reads it.
  ASSERT_TRUE(stub_->reset());
  // The `..` is still there in the host's refusal, so the tool did not normalise the path as it
  // does for a file card. No view is served because the call ends at the blob request, before a
  // canvas is looked up.
  auto relative = call("workspace_show", R"({"kind":"image","label":"x","path":"pics/../a.png"})");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "the workspace refused this: pics/../a.png: No such file or directory");
  EXPECT_EQ(json::write(*body_of("/v0/agent/blobs").find("media_type")), "\"image/png\"");
}

TEST_F(ShowTest, AFileCardShowsTheSectionUnderItsTrimmedHeading) {
  const std::string doc = "# Spec\n\nintro\n\n## Decisions\n\nwe chose\n\n## Later\n";
  std::ofstream(files_.path() / "spec.md") << doc;
  // The `docs` folder is never made, so the file can be reached by this path only once `docs/..`
  // has been folded away by name. The card must record the folded form.
  const std::string given = (files_.path() / "docs" / ".." / "spec.md").string();
  struct Case {
    std::string anchor;  // JSON, or empty for none
    std::optional<std::string> recorded;
  };
  // The first anchor loses its outer spaces and is recorded as `Decisions`. One made of blanks
  // counts as no anchor, the same as leaving the member out.
  const std::vector<Case> cases{{R"("  Decisions ")", "Decisions"}, {R"("   ")", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    serve_view(view_);
    const std::string anchor = c.anchor.empty() ? "" : R"(,"anchor":)" + c.anchor;
    const auto card = created(call("workspace_show", R"({"kind":"file","label":"spec","path":")" + given + "\"" + anchor + "}"));
    // The expected hash comes from resolving the same text with the trimmed anchor, so a card that
    // hashed the whole file instead of its section would not match.
    const auto slice = file::resolve(doc, c.recorded ? std::optional<std::string_view>(*c.recorded) : std::nullopt);
    ASSERT_TRUE(slice);
    EXPECT_EQ(card.content, (protocol::ObjectContent{protocol::FileContent{
                                .path = (files_.path() / "spec.md").string(), .anchor = c.recorded, .hash = slice->hash}}))
        << c.anchor;
  }
}

TEST_F(ShowTest, ThePlacementHasGeometryOnlyWithAPosition) {
  struct Case {
    std::string members;
    std::optional<protocol::Geometry> geometry;
    bool transient;
  };
  // Either coordinate is enough to give geometry: the other becomes 0, and a missing size becomes
  // 260 by 120. So `y` -5 with `height` 30 gives 0, -5, 260, 30. A size without a position is
  // dropped, as the last case shows.
  const std::vector<Case> cases{
      {R"("x":40)", protocol::Geometry{.x = 40, .y = 0, .width = 260, .height = 120}, false},
      {R"("y":-5,"height":30)", protocol::Geometry{.x = 0, .y = -5, .width = 260, .height = 30}, false},
      {R"("x":1,"y":2,"width":3,"height":4,"temporary":true)", protocol::Geometry{.x = 1, .y = 2, .width = 3, .height = 4},
       true},
      {R"("width":500,"height":400,"temporary":false)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_->reset());
    serve_view(view_);
    const auto object = created(call("workspace_show", R"({"kind":"canvas","label":"l",)" + c.members + "}"));
    // Stops the test here when there is no placement, because the lines below dereference it.
    ASSERT_TRUE(object.placement) << c.members;
    EXPECT_EQ(object.placement->geometry, c.geometry) << c.members;
    EXPECT_EQ(object.placement->transient, c.transient) << c.members;
    EXPECT_EQ(object.placement->container, ObjectId("obj_root")) << c.members;
    EXPECT_EQ(object.placement->force, std::nullopt);
    EXPECT_TRUE(object.placement->id.text().starts_with("plc_")) << c.members;
  }
}

TEST_F(ShowTest, ANamedCanvasIsNotReadAndTheDefaultOneIs) {
  // This identifier is not in the view, yet the tool sends it on unchecked; whether it is a canvas
  // is left to the host.
  const auto named = created(call("workspace_show", R"({"kind":"text","label":"l","canvas":"obj_nowhere"})"));
  EXPECT_EQ(named.placement->container, ObjectId("obj_nowhere"));
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/ops"}));

  ASSERT_TRUE(stub_->reset());
  view_.root.reset();
  serve_view(view_);
  // A mini app is used because it has a page to store, which makes the order of the two requests
  // visible.
  auto none = call("workspace_show", R"({"kind":"miniapp","label":"l","html":"<p>"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (tools::ToolError{-32602, "this project has no default canvas; name `canvas` — call "
                                                    "workspace_read for the canvases that exist, or show a `canvas` first"}));
  // The page was stored before the canvas was looked for; no operation went.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/blobs", "/v0/agent/read"}));
}

// The object and its relations travel in one batch, the object first and the relations in the
// order given, each starting from the identifier made for the new object.
TEST_F(ShowTest, RelationsLeaveTheNewObjectForObjectsOnTheWorkspace) {
  const auto object = created(call("workspace_show", R"({"kind":"text","label":"l","relates_to":[
      {"object":"obj_a","kind":"supports","run":"elbowed","dash":"dashed","start":"dot","end":"bar"},
      {"object":"obj_a","kind":"refines"},
      {"object":"obj_b","kind":"any words at all"}]})"));
  const auto ops = sent_ops();
  ASSERT_EQ(ops.size(), 4u);
  // Both `at` and `std::get` throw on a missing or different operation, so a wrong batch fails the
  // test instead of being misread.
  const auto relation = [&](std::size_t i) { return std::get<WorkspaceOp::CreateRelation>(ops.at(i)); };
  // The identifier is made afresh on each call, so it is compared with itself; the other fields
  // are the real check.
  EXPECT_EQ(relation(1), (WorkspaceOp::CreateRelation{.id = relation(1).id, .from = object.id, .to = ObjectId("obj_a"),
                                                      .kind = protocol::RelationKind("supports"),
                                                      .run = protocol::RelationRun::elbowed,
                                                      .dash = protocol::RelationDash::dashed,
                                                      .start = protocol::RelationHead::dot,
                                                      .end = protocol::RelationHead::bar}));
  // Line styles the caller leaves out must stay at the defaults of `CreateRelation`.
  EXPECT_EQ(relation(2), (WorkspaceOp::CreateRelation{.id = relation(2).id, .from = object.id, .to = ObjectId("obj_a"),
                                                      .kind = protocol::RelationKind("refines")}));
  // The kind of a relation is free text, unlike its run, dash and ends, which are refused outside
  // a fixed list.
  EXPECT_EQ(relation(3).kind, protocol::RelationKind("any words at all"));
  // Two relations to the same object are kept apart and not merged.
  EXPECT_NE(relation(1).id, relation(2).id);
  // One read for the default canvas, one for the relations: not shared.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/v0/agent/read", "/v0/agent/read", "/v0/agent/ops"}));
}

TEST_F(ShowTest, RefusalsSendNothing) {
  std::ofstream(files_.path() / "plain.md") << "no headings here\n";
  std::ofstream(files_.path() / "headed.md") << "# One\n## Two\n";
  const std::string dir = files_.path().string();
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Names are matched with their case, so `Text`, `Ellipse` and `Dashed` are refused. Where a call
  // has two faults the first one found is reported: `obj_gone` before `obj_lost`, and the run
  // `zigzag` before the end `x`. Anchors are trimmed before they are quoted, so ` Three ` appears
  // as `Three`.
  const std::vector<Case> cases{
      {R"({"kind":"Text","label":"l"})",
       "`Text` is not a kind this workspace can show, so an object of it would be a card with nothing on it. Use "
       "`text` for a body of markdown, `code` for source or a command and what it printed, `file` for a file on disk "
       "shown live, `image` for a picture, `miniapp` for an interactive page, or `canvas` for a place to put related "
       "things in. For a table, a chart or anything the human is meant to press, define a component instead."},
      {R"({"kind":"text","label":"l","form":"Ellipse"})",
       "`Ellipse` is not a form a text can take; use one of rectangle, round_rectangle, ellipse, diamond, triangle, "
       "hexagon, parallelogram, cylinder, cloud, arrow_left, arrow_right, speech_bubble"},
      {R"({"kind":"file","label":"l","anchor":"x"})", "a file needs `path`"},
      {R"({"kind":"image","label":"l","text":"alt"})", "an image needs `path`"},
      {R"({"kind":"miniapp","label":"l"})", "a mini app needs `html`"},
      {R"({"kind":"file","label":"l","path":")" + dir + R"(/gone.md"})",
       "`" + dir + "/gone.md` cannot be read: No such file or directory. The file is shown live from disk, so a path "
                   "that cannot be read now would be a card that draws nothing."},
      {R"({"kind":"file","label":"l","path":")" + dir + R"("})",
       "`" + dir + "` cannot be read: Is a directory. The file is shown live from disk, so a path that cannot be read "
                   "now would be a card that draws nothing."},
      {R"({"kind":"file","label":"l","path":")" + dir + R"(/headed.md","anchor":" Three "})",
       "no heading `Three` in `headed.md` — it has: One, Two"},
      {R"({"kind":"file","label":"l","path":")" + dir + R"(/plain.md","anchor":"Intro"})",
       "no heading `Intro` in `plain.md` — it has no headings, so show the whole file by leaving `anchor` out"},
      {R"({"kind":"text","label":"l","relates_to":[{"object":"obj_a","kind":"k"},{"object":"obj_gone","kind":"k"},
          {"object":"obj_lost","kind":"k"}]})",
       "no object obj_gone on the workspace to relate to; call workspace_read for the identifiers that exist"},
      {R"({"kind":"text","label":"l","relates_to":[{"object":"obj_a","kind":"k","end":"arrowhead"}]})",
       "`arrowhead` is not a end a connection can have; use one of none, arrow, triangle, diamond, dot, bar"},
      {R"({"kind":"text","label":"l","relates_to":[{"object":"obj_a","kind":"k","run":"zigzag","end":"x"}]})",
       "`zigzag` is not a run a connection can have; use one of curved, straight, elbowed"},
      {R"({"kind":"text","label":"l","relates_to":[{"object":"obj_a","kind":"k","dash":"Dashed"}]})",
       "`Dashed` is not a dash a connection can have; use one of solid, dashed, dotted"},
  };
  // The stub is not reset between cases, so the checks after the loop cover all of these calls
  // together.
  for (const Case& c : cases) {
    auto result = call("workspace_show", c.arguments);
    ASSERT_FALSE(result) << c.arguments;
    EXPECT_EQ(result.error(), (tools::ToolError{-32602, c.message})) << c.arguments;
  }
  EXPECT_TRUE(sent_ops().empty());
  // Other requests are allowed, since a relation's target can be checked only by reading the
  // workspace; what must not appear is an operation.
  for (const std::string& path : asked()) EXPECT_NE(path, "/v0/agent/ops");
  // The step before a call runs once for each call, even one that is then refused.
  EXPECT_EQ(authoring_->before_calls, static_cast<int>(cases.size()));
}

TEST_F(ShowTest, ARefusedBatchIsTheHostsSentence) {
  // The scripted 400 stands for the host's own judgement. Its `error` text must reach the caller
  // behind the tool's prefix, with the code used for bad arguments.
  ASSERT_TRUE(stub_->rules(R"([{"path":"/v0/agent/ops","status":400,"json":{"error":"obj_nowhere is not a canvas"}}])"));
  auto result = call("workspace_show", R"({"kind":"text","label":"l","canvas":"obj_nowhere"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (tools::ToolError{-32602, "the workspace refused this: obj_nowhere is not a canvas"}));
}

TEST(ShowPartsTest, APicturesMediaTypeComesFromItsExtension) {
  // The last extension decides, whatever its case, so `a.tar.PNG` is a PNG. A leading dot alone
  // makes a hidden file without an extension, a dot in a folder's name does not count, and a byte
  // outside ASCII must fall through to the general type.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a.png", "image/png"},          {"/x/b.JPG", "image/jpeg"},   {"c.jpeg", "image/jpeg"},
      {"d.GiF", "image/gif"},          {"e.webp", "image/webp"},     {"f.svg", "image/svg+xml"},
      {"g.tiff", "application/octet-stream"}, {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},   {"dir.png/shot", "application/octet-stream"},
      {"a.tar.PNG", "image/png"},     {"trailing.", "application/octet-stream"},
      {"bad.\xff", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    EXPECT_EQ(tools::media_type_for(path), type) << path;
  }
}

TEST(ShowPartsTest, AFilePathIsMadeAbsoluteAndNormalisedByItsComponents) {
  // Folding works on the text of the path: `..` at the root stays at the root, so `../../../up`
  // from `/w/v` gives `/up`, and `/keep/link/..` gives `/keep` without asking whether `link` is a
  // symbolic link. An absolute path needs no directory and ignores one that is given.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases{
      {"docs/../spec.md", "/w", "/w/spec.md"},
      {"./a/./b/", "/w", "/w/a/b"},
      {"/abs/../../x//y", std::nullopt, "/x/y"},
      {"../../../up", "/w/v", "/up"},
      {"/keep/link/..", "/ignored", "/keep"},
  };
  for (const auto& [given, directory, normal] : cases) {
    auto path = tools::absolute_path(given, directory);
    ASSERT_TRUE(path) << given;
    // Compared as strings, so a doubled or trailing slash left in the result would show.
    EXPECT_EQ(path->string(), normal) << given;
  }
  auto relative = tools::absolute_path("spec.md", std::nullopt);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message,
            "`spec.md` is relative and this session has no working directory to resolve it against; give an absolute "
            "path");
}

}  // namespace
}  // namespace corvane::mcp_tools
