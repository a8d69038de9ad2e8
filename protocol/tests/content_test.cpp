/*
 * Pins down the JSON form of board content and the behaviour of its records, using tables of cases
 * checked in loops. Text goes through `json::from_text` into an `ObjectContent` and back out
 * through `json::to_text`, so the tables fix the written form, the older or looser input that is
 * still accepted, and the exact messages for input that is refused. Later tests work on the
 * records directly: sharing between copies, the two forms of a text card, and the replacement of a
 * mini app's blob. The small builders at the top supply blobs, modules and a document to several
 * of these tests.
 */
#include "corvane/protocol/content.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/richtext/compile.hpp"

namespace corvane::protocol {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The content read from `text` and written again, or the reading error.
std::string reread(std::string_view text) {
  // The text is read as the enclosing `ObjectContent`, not as one record type, so the `type` key
  // decides which record comes out and the tests need not name it.
  auto content = json::from_text<ObjectContent>(text);
  // A failed read becomes a string instead of stopping the test. Written content starts with `{`,
  // so the `error: ` prefix cannot match an expected text, and the mismatch shows the reader's
  // message.
  if (!content) return "error: " + content.error().message;
  // The output is built from the content alone, not from the input text. Key order, omitted
  // defaults and dropped unknown keys in the result therefore all come from the writer.
  return json::to_text(*content);
}

// The reading error of `text`, or what it read as when it did not fail.
std::string refusal(std::string_view text) {
  auto content = json::from_text<ObjectContent>(text);
  // The mirror of the prefix in `reread`: when input that should be refused is accepted, the
  // mismatch shows what it was taken to mean. No expected message starts with `read as `, so an
  // accepted input cannot pass as a refusal.
  if (content) return "read as " + json::to_text(*content);
  return content.error().message;
}

// Only the hash varies; media type and size are fixed. Two blobs from here thus differ exactly
// when their hashes do, and `blob("b1")` is written as
// `{"hash":"b1","media_type":"text/html","size":10}`. The rows that spell this JSON out must
// change along with these constants.
BlobRef blob(std::string hash) { return BlobRef{std::move(hash), "text/html", 10}; }

// Only the specifier varies, so `module("m1")` and `module("m2")` can be told apart by it alone.
// The version and the inner blob (hash `m`, size 4) also appear literally in the expected mini app
// JSON and must stay in step with it.
ModuleRef module(std::string specifier) {
  return ModuleRef{std::move(specifier), "1.0.0", BlobRef{"m", "text/javascript", 4}};
}

// A document with one paragraph holding `hi`, and its JSON form.
constexpr std::string_view hi_doc =
    R"({"content":[{"type":"paragraph","content":[{"type":"text","text":"hi","marks":[]}]}]})";

// Compiles the document afresh on each call, so comparisons between two results rest on what the
// documents say. Rows that join `hi_doc` into their expected text require it to be exactly the
// written form of this document.
richtext::Document hi() { return richtext::compile::from_markdown("hi"); }

// One row ties a content built in C++ to its exact JSON. The same pair is checked in both
// directions, so a row fits here only if its text is already in the form the writer produces;
// looser input belongs in `Reading`.
struct Written {
  // Printed with each failure, because all rows share the same assertion lines and the line number
  // alone would not tell which row failed.
  const char* name;
  // Rows give a plain record such as `CodeContent{...}`, which converts to `ObjectContent`. The
  // record's type thereby settles the tag, and no row states the kind separately.
  ObjectContent content;
  // An owning string, because some rows assemble their text at run time around `hi_doc`; a view
  // would point into a temporary that is gone by the time the loop runs.
  std::string text;
};

// Every record's written form: key order, the keys always written, nulls, and
// the keys left out. Each text also reads back as the same content.
TEST(ContentJson, WrittenFormOfEveryRecord) {
  // Absent members follow two conventions, fixed per key. `language`, `anchor`, `answer`, `alt`,
  // `region` and a mini app's `state` are written as `null`; `emoji`, `layout`, `machine`, `quote`
  // and `template_project` are left out. Members a row doesn't set show their defaults, so a bare
  // relation still writes `"head":true`. Sizes are written as floats (800 becomes `800.0`),
  // versions as integers. An instance's `props` keep their member order (`z`, `a`), whereas its
  // `state` is sorted: given `b` then `a`, it is written `a` then `b`.
  const std::vector<Written> cases = {
      {"text card, nothing set", TextContent{}, R"({"type":"text"})"},
      {"text card from source, sticky, shaped",
       TextContent{.text = "# Plan", .fit = true, .form = TextForm::speech_bubble},
       R"({"type":"text","text":"# Plan","fit":true,"form":"speech_bubble"})"},
      {"text card with document and source", TextContent{.doc = hi(), .text = "old"},
       R"({"type":"text","doc":)" + std::string(hi_doc) + R"(,"text":"old"})"},
      {"code without language", CodeContent{.text = "x = 1"},
       R"({"type":"code","text":"x = 1","language":null})"},
      {"code with language", CodeContent{.text = "int main(void) {}", .language = "c"},
       R"({"type":"code","text":"int main(void) {}","language":"c"})"},
      {"file, whole, host machine", FileContent{.path = "README.md", .hash = "ab12"},
       R"({"type":"file","path":"README.md","anchor":null,"hash":"ab12"})"},
      {"file section on a machine",
       FileContent{.path = "docs/a.md", .anchor = "Setup", .hash = "cd34", .machine = MachineId("mch_x")},
       R"({"type":"file","path":"docs/a.md","anchor":"Setup","hash":"cd34","machine":"mch_x"})"},
      {"open question with mixed options",
       QuestionContent{.prompt = "Which?",
                       .options = {QuestionOption("Yes"),
                                   QuestionOption(QuestionCandidate{"That one", ObjectId("obj_a")})},
                       .allow_free_text = false},
       R"({"type":"question","prompt":"Which?","options":["Yes",{"label":"That one","object":"obj_a"}],)"
       R"("allow_free_text":false,"answer":null})"},
      {"question answered in free text",
       QuestionContent{.prompt = "Why?",
                       .options = {},
                       .allow_free_text = true,
                       .answer = QuestionAnswer{.text = "because",
                                                .answered_at = Timestamp("2024-05-01T10:00:00.000Z")}},
       R"({"type":"question","prompt":"Why?","options":[],"allow_free_text":true,)"
       R"("answer":{"option":null,"object":null,"text":"because","answered_at":"2024-05-01T10:00:00.000Z"}})"},
      {"question answered by a candidate",
       QuestionContent{.prompt = "Pick",
                       .options = {QuestionOption(QuestionCandidate{"A", ObjectId("obj_a")})},
                       .allow_free_text = false,
                       .answer = QuestionAnswer{.option = "A",
                                                .object = ObjectId("obj_a"),
                                                .answered_at = Timestamp("2024-05-01T10:00:00.000Z")}},
       R"({"type":"question","prompt":"Pick","options":[{"label":"A","object":"obj_a"}],"allow_free_text":false,)"
       R"("answer":{"option":"A","object":"obj_a","text":null,"answered_at":"2024-05-01T10:00:00.000Z"}})"},
      {"image without alt", ImageContent{.blob = BlobRef{"h1", "image/png", 3}},
       R"({"type":"image","blob":{"hash":"h1","media_type":"image/png","size":3},"alt":null})"},
      {"image with alt", ImageContent{.blob = BlobRef{"h1", "image/png", 3}, .alt = "a cat"},
       R"({"type":"image","blob":{"hash":"h1","media_type":"image/png","size":3},"alt":"a cat"})"},
      {"attachment", AttachmentContent{.blob = BlobRef{"h2", "application/pdf", 1024}},
       R"({"type":"attachment","blob":{"hash":"h2","media_type":"application/pdf","size":1024}})"},
      {"annotation, defaults, no region, no quote",
       AnnotationContent{.target = ObjectId("obj_t"), .text = "look"},
       R"({"type":"annotation","target":"obj_t","region":null,"text":"look","emphasis":"highlight","delivery":"unsent"})"},
      {"annotation with everything",
       AnnotationContent{.target = ObjectId("obj_t"),
                         .region = AnnotationRegion{10, 20.5, 100, 0.25},
                         .text = "wrong",
                         .emphasis = AnnotationEmphasis::strike,
                         .delivery = AnnotationDelivery::delivered,
                         .quote = FileQuote{"ef56", "let x"}},
       R"({"type":"annotation","target":"obj_t","region":{"x":10.0,"y":20.5,"width":100.0,"height":0.25},)"
       R"("text":"wrong","emphasis":"strike","delivery":"delivered","quote":{"hash":"ef56","text":"let x"}})"},
      {"mini app, first version, no state", MiniAppContent{.blob = blob("b1"), .version = 1},
       R"({"type":"miniapp","blob":{"hash":"b1","media_type":"text/html","size":10},"version":1,)"
       R"("history":[],"modules":[],"history_modules":[],"state":null})"},
      {"mini app with history, modules and state",
       MiniAppContent{.blob = blob("b2"),
                      .version = 2,
                      .history = {blob("b1")},
                      .modules = {module("react")},
                      .history_modules = {{}},
                      .state = Value(Object{{"z", 1}, {"a", Value(Array{true})}})},
       R"({"type":"miniapp","blob":{"hash":"b2","media_type":"text/html","size":10},"version":2,)"
       R"("history":[{"hash":"b1","media_type":"text/html","size":10}],)"
       R"("modules":[{"specifier":"react","version":"1.0.0","blob":{"hash":"m","media_type":"text/javascript","size":4}}],)"
       R"("history_modules":[[]],"state":{"z":1,"a":[true]}})"},
      {"component template, bare version",
       ComponentTemplateContent{.name = "Counter", .versions = {{.source = "export default 1"}}},
       R"({"type":"component_template","name":"Counter","versions":[{"source":"export default 1"}]})"},
      {"component template, full version",
       ComponentTemplateContent{
           .name = "Counter",
           .versions = {{.source = "v1"},
                        {.source = "v2",
                         .upgrade = "up",
                         .props_schema = Value(Object{{"type", "object"}}),
                         .example = ComponentExample{.props = Value(Object{{"n", 1}}),
                                                     .state = {{"count", Value(3)}}}}}},
       R"({"type":"component_template","name":"Counter","versions":[{"source":"v1"},)"
       R"({"source":"v2","upgrade":"up","props_schema":{"type":"object"},"example":{"props":{"n":1},"state":{"count":3}}}]})"},
      {"component example with empty state",
       ComponentTemplateContent{
           .name = "C",
           .versions = {{.source = "s", .example = ComponentExample{.props = Value(nullptr)}}}},
       R"({"type":"component_template","name":"C","versions":[{"source":"s","example":{"props":null}}]})"},
      {"component instance, own project, no state",
       ComponentInstanceContent{.template_ = ObjectId("obj_t"),
                                .version = 1,
                                .props = Value(Object{{"z", 1}, {"a", 2}})},
       R"({"type":"component_instance","template":"obj_t","version":1,"props":{"z":1,"a":2}})"},
      {"component instance, other project, state",
       ComponentInstanceContent{.template_ = ObjectId("obj_t"),
                                .template_project = ProjectId("prj_global"),
                                .version = 3,
                                .props = Value(Array{}),
                                .state = {{"b", Value(1)}, {"a", Value("x")}}},
       R"({"type":"component_instance","template":"obj_t","template_project":"prj_global","version":3,)"
       R"("props":[],"state":{"a":"x","b":1}})"},
      {"canvas, nothing set", CanvasContent{}, R"({"type":"canvas"})"},
      {"canvas with emoji and default layout", CanvasContent{.emoji = "🧭", .layout = CanvasLayout{}},
       R"({"type":"canvas","emoji":"🧭","layout":{"overlap":"allowed","compact":false}})"},
      {"canvas page with every rule",
       CanvasContent{.layout = CanvasLayout{.width = 800,
                                            .height = 600.5,
                                            .overlap = Overlap::refused,
                                            .cell = 20,
                                            .compact = true}},
       R"({"type":"canvas","layout":{"width":800.0,"height":600.5,"overlap":"refused","cell":20.0,"compact":true}})"},
      {"canvas column", CanvasContent{.layout = CanvasLayout{.width = 320}},
       R"({"type":"canvas","layout":{"width":320.0,"overlap":"allowed","compact":false}})"},
      {"folder, nothing set", FolderContent{}, R"({"type":"folder"})"},
      {"folder with emoji", FolderContent{.emoji = "📁"}, R"({"type":"folder","emoji":"📁"})"},
      {"ink stroke",
       InkContent{.tool = InkTool::highlighter, .color = "#ff0000", .width = 2.5, .pressure_real = true,
                  .points = "AAEC"},
       R"({"type":"ink","tool":"highlighter","color":"#ff0000","width":2.5,"pressure_real":true,"points":"AAEC"})"},
      {"relation, bare",
       RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b"), .kind = RelationKind("supports")},
       R"({"type":"relation","from":"obj_a","to":"obj_b","kind":"supports","head":true})"},
      {"relation with every member",
       RelationContent{.from = ObjectId("obj_a"),
                       .from_project = ProjectId("prj_1"),
                       .to = ObjectId("obj_b"),
                       .to_project = ProjectId("prj_2"),
                       .kind = RelationKind::related_to(),
                       .from_side = Side::east,
                       .to_side = Side::west,
                       .head = false,
                       .run = RelationRun::elbowed,
                       .dash = RelationDash::dotted,
                       .start = RelationHead::dot,
                       .end = RelationHead::diamond,
                       .elbow_mid = 0.5},
       R"({"type":"relation","from":"obj_a","from_project":"prj_1","to":"obj_b","to_project":"prj_2",)"
       R"("kind":"related-to","from_side":"east","to_side":"west","head":false,"run":"elbowed",)"
       R"("dash":"dotted","start":"dot","end":"diamond","elbow_mid":0.5})"},
      {"group", GroupContent{}, R"({"type":"group"})"},
  };
  // Each row is written, read back and compared as a record. Checking both directions catches a
  // writer and a reader that disagree with the table in different ways.
  for (const auto& c : cases) {
    // Compares whole strings, so key order, spacing and number format count as well as the values.
    // Reordering the members a record writes breaks rows here even though the JSON would mean the
    // same.
    EXPECT_EQ(json::to_text(c.content), c.text) << c.name;
    auto back = json::from_text<ObjectContent>(c.text);
    // An assertion that ends the test, unlike the two around it, because the next line
    // dereferences `back`. The streamed message is evaluated only on failure, so `error()` is not
    // called on a successful read.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
    // Compares the records, not a second writing. A member that the reader dropped and the writer
    // then omitted would look right as text but is caught here.
    EXPECT_EQ(*back, c.content) << c.name;
  }
}

// Used where the input differs from what is written afterwards, or where the input's own spelling
// is the point, such as an explicit `null`. Unlike `Written` it holds no record, so the check runs
// one way: input, content, output.
struct Reading {
  const char* name;
  // Raw JSON as a sender might spell it, with keys in another order, members missing or extra
  // keys. It has to be acceptable to the reader; input that must fail goes into `Refused`.
  std::string input;
  std::string written;  // the content read, written again
};

// Older spellings, defaults, nulls, unknown keys and key order on reading.
TEST(ContentJson, ReadingThenWriting) {
  // Rows come in groups that separate three cases for a member: missing, `null`, and given with
  // its default value. For an optional member such as a canvas's `emoji`, `null` and missing end
  // up the same. `"fit":false` and `"form":"rectangle"` are accepted but vanish on writing,
  // because they equal the defaults. Sorting applies only to the top level of an instance's
  // `state`: `{"zeta":{"q":1,"p":2},"alpha":[1]}` comes out with `alpha` first, while `q` still
  // precedes `p` inside `zeta`.
  const std::vector<Reading> cases = {
      {"note reads as text", R"({"type":"note","text":"hello"})", R"({"type":"text","text":"hello"})"},
      {"tag after the members", R"({"text":"x","language":"c","type":"code"})",
       R"({"type":"code","text":"x","language":"c"})"},
      {"unknown keys ignored at every level",
       R"({"type":"image","blob":{"hash":"h","media_type":"image/png","size":1,"extra":1},"alt":null,"zoom":2})",
       R"({"type":"image","blob":{"hash":"h","media_type":"image/png","size":1},"alt":null})"},
      {"text card: null doc and null text read as absent", R"({"type":"text","doc":null,"text":null})",
       R"({"type":"text"})"},
      {"text card: defaults given explicitly are left out",
       R"({"type":"text","text":"a","fit":false,"form":"rectangle"})", R"({"type":"text","text":"a"})"},
      {"code: missing language", R"({"type":"code","text":"x"})", R"({"type":"code","text":"x","language":null})"},
      {"code: null language", R"({"type":"code","text":"x","language":null})",
       R"({"type":"code","text":"x","language":null})"},
      {"file: missing anchor, null machine", R"({"type":"file","path":"p","hash":"h","machine":null})",
       R"({"type":"file","path":"p","anchor":null,"hash":"h"})"},
      {"question: missing answer", R"({"type":"question","prompt":"?","options":["a"],"allow_free_text":true})",
       R"({"type":"question","prompt":"?","options":["a"],"allow_free_text":true,"answer":null})"},
      {"question: candidate with extra member",
       R"({"type":"question","prompt":"?","options":[{"object":"obj_a","label":"A","x":1}],"allow_free_text":false})",
       R"({"type":"question","prompt":"?","options":[{"label":"A","object":"obj_a"}],"allow_free_text":false,"answer":null})"},
      {"question: answer with only a time",
       R"({"type":"question","prompt":"?","options":[],"allow_free_text":true,"answer":{"answered_at":"t"}})",
       R"({"type":"question","prompt":"?","options":[],"allow_free_text":true,)"
       R"("answer":{"option":null,"object":null,"text":null,"answered_at":"t"}})"},
      {"annotation: missing emphasis and delivery", R"({"type":"annotation","target":"obj_t","text":"n"})",
       R"({"type":"annotation","target":"obj_t","region":null,"text":"n","emphasis":"highlight","delivery":"unsent"})"},
      {"annotation: null quote", R"({"type":"annotation","target":"obj_t","text":"n","quote":null})",
       R"({"type":"annotation","target":"obj_t","region":null,"text":"n","emphasis":"highlight","delivery":"unsent"})"},
      {"mini app: missing modules, history_modules and state",
       R"({"type":"miniapp","blob":{"hash":"b","media_type":"text/html","size":1},"version":1,"history":[]})",
       R"({"type":"miniapp","blob":{"hash":"b","media_type":"text/html","size":1},"version":1,"history":[],)"
       R"("modules":[],"history_modules":[],"state":null})"},
      {"mini app: state keeps member order and nested nulls",
       R"({"type":"miniapp","blob":{"hash":"b","media_type":"text/html","size":1},"version":1,"history":[],)"
       R"("state":{"z":{"y":null,"b":1.5},"a":"s"}})",
       R"({"type":"miniapp","blob":{"hash":"b","media_type":"text/html","size":1},"version":1,"history":[],)"
       R"("modules":[],"history_modules":[],"state":{"z":{"y":null,"b":1.5},"a":"s"}})"},
      {"template version: null members read as absent",
       R"({"type":"component_template","name":"C","versions":[{"source":"s","upgrade":null,"props_schema":null,"example":null}]})",
       R"({"type":"component_template","name":"C","versions":[{"source":"s"}]})"},
      {"template version: schema member order kept",
       R"({"type":"component_template","name":"C","versions":[{"props_schema":{"z":1,"a":{"d":2,"c":3}},"source":"s"}]})",
       R"({"type":"component_template","name":"C","versions":[{"source":"s","props_schema":{"z":1,"a":{"d":2,"c":3}}}]})"},
      {"instance: state keys written ascending, values keep their order",
       R"({"type":"component_instance","template":"obj_t","version":1,"props":{"z":1,"a":2},)"
       R"("state":{"zeta":{"q":1,"p":2},"alpha":[1]}})",
       R"({"type":"component_instance","template":"obj_t","version":1,"props":{"z":1,"a":2},)"
       R"("state":{"alpha":[1],"zeta":{"q":1,"p":2}}})"},
      {"instance: empty state and null project left out",
       R"({"type":"component_instance","template":"obj_t","template_project":null,"version":1,"props":null,"state":{}})",
       R"({"type":"component_instance","template":"obj_t","version":1,"props":null})"},
      {"canvas: empty layout", R"({"type":"canvas","layout":{}})",
       R"({"type":"canvas","layout":{"overlap":"allowed","compact":false}})"},
      {"canvas: null emoji and layout", R"({"type":"canvas","emoji":null,"layout":null})", R"({"type":"canvas"})"},
      {"canvas: integer sizes read as floats", R"({"type":"canvas","layout":{"height":300}})",
       R"({"type":"canvas","layout":{"height":300.0,"overlap":"allowed","compact":false}})"},
      {"folder: null emoji", R"({"type":"folder","emoji":null})", R"({"type":"folder"})"},
      {"group: extra members ignored", R"({"name":"g","type":"group","members":[1,2]})", R"({"type":"group"})"},
      {"relation: missing head reads true", R"({"type":"relation","from":"a","to":"b","kind":"blocks"})",
       R"({"type":"relation","from":"a","to":"b","kind":"blocks","head":true})"},
      {"relation: members given out of order are written in table order",
       R"({"elbow_mid":3,"end":"bar","start":"none","dash":"dashed","run":"straight","to_side":"south",)"
       R"("from_side":"north","kind":"refines","to_project":"prj_2","to":"b","from_project":"prj_1","from":"a",)"
       R"("head":false,"type":"relation"})",
       R"({"type":"relation","from":"a","from_project":"prj_1","to":"b","to_project":"prj_2","kind":"refines",)"
       R"("from_side":"north","to_side":"south","head":false,"run":"straight","dash":"dashed","start":"none",)"
       R"("end":"bar","elbow_mid":3.0})"},
      {"relation: null optional members read as absent",
       R"({"type":"relation","from":"a","to":"b","kind":"k","from_side":null,"run":null,"end":null,"elbow_mid":null})",
       R"({"type":"relation","from":"a","to":"b","kind":"k","head":true})"},
  };
  // `reread` turns a reading error into an ordinary string, so no guard is needed before the
  // comparison and one bad row does not keep the later ones from being checked.
  for (const auto& c : cases) EXPECT_EQ(reread(c.input), c.written) << c.name;
}

// One row is an input with a single defect and the message that defect must give. Keep the rest of
// the input valid when adding a row; with two defects, the expected message would depend on which
// one the reader meets first.
struct Refused {
  const char* name;
  std::string input;
  // The complete message, compared exactly, including the backticks and the order of listed words.
  // Adding a word to a list therefore changes the rows that quote that list.
  std::string message;
};

// Shared by the two rows with an unusable tag. It holds 16 words for 15 kinds, because `note` is
// accepted as another spelling of `text`; the order must match the reader's message, so a new kind
// has to be inserted at the same place in both.
constexpr std::string_view kind_list =
    "one of `text`, `note`, `code`, `file`, `question`, `image`, `attachment`, `miniapp`, "
    "`component_template`, `component_instance`, `annotation`, `canvas`, `folder`, `ink`, "
    "`relation`, `group`";

// Missing required keys, keys given twice, words outside their lists and
// values of the wrong type reject the whole content.
TEST(ContentJson, Refusals) {
  // A valid blob, joined into the mini app rows so that what follows it is the only defect. Being
  // a `std::string`, it also lets `+` join it with the literals on either side.
  const std::string blob_json = R"({"hash":"b","media_type":"text/html","size":1})";
  // Several rows mark borders with what `ReadingThenWriting` accepts. A missing `emphasis`,
  // `modules`, `compact` or `head` takes its default, but an explicit `null` for them is refused,
  // unlike for truly optional members. Unknown keys are ignored, yet a known key given twice is an
  // error, and so is a repeated key inside an instance's `state`. A bad question option yields
  // only the general `QuestionOption` message: `{"label":"b"}` does not report the missing
  // `object`. Version `-1` is an invalid value, since it is an integer out of range, while `1.5`
  // is an invalid type.
  const std::vector<Refused> cases = {
      // The tag.
      {"no tag", R"({"text":"x"})", "missing field `type`"},
      {"tag twice", R"({"type":"code","text":"x","type":"code"})", "duplicate field `type`"},
      {"tag in another case", R"({"type":"Text"})", "unknown variant `Text`, expected " + std::string(kind_list)},
      {"unknown tag", R"({"type":"sticky"})", "unknown variant `sticky`, expected " + std::string(kind_list)},
      {"tag as a number outside an enclosing form", R"({"type":0})",
       "invalid type: integer `0`, expected variant identifier"},
      {"not an object", R"("text")", R"(invalid type: string "text", expected internally tagged enum ObjectContent)"},
      // Text.
      {"text: form in another case", R"({"type":"text","form":"Ellipse"})",
       "unknown variant `Ellipse`, expected one of `rectangle`, `round_rectangle`, `ellipse`, `diamond`, "
       "`triangle`, `hexagon`, `parallelogram`, `cylinder`, `cloud`, `arrow_left`, `arrow_right`, "
       "`speech_bubble`"},
      {"text: fit given as a string", R"({"type":"text","fit":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"text: text twice", R"({"type":"note","text":"a","text":"b"})", "duplicate field `text`"},
      // Code and file.
      {"code: no text", R"({"type":"code","language":"c"})", "missing field `text`"},
      {"code: language twice", R"({"type":"code","text":"x","language":null,"language":"c"})",
       "duplicate field `language`"},
      {"file: no path", R"({"type":"file","hash":"h"})", "missing field `path`"},
      {"file: no hash", R"({"type":"file","path":"p"})", "missing field `hash`"},
      // Questions.
      {"question: no prompt", R"({"type":"question","options":[],"allow_free_text":true})",
       "missing field `prompt`"},
      {"question: no options", R"({"type":"question","prompt":"?","allow_free_text":true})",
       "missing field `options`"},
      {"question: no allow_free_text", R"({"type":"question","prompt":"?","options":[]})",
       "missing field `allow_free_text`"},
      {"question: candidate without object",
       R"({"type":"question","prompt":"?","options":["a",{"label":"b"}],"allow_free_text":true})",
       "data did not match any variant of untagged enum QuestionOption"},
      {"question: candidate without label",
       R"({"type":"question","prompt":"?","options":[{"object":"obj_a"}],"allow_free_text":true})",
       "data did not match any variant of untagged enum QuestionOption"},
      {"question: option as a number", R"({"type":"question","prompt":"?","options":[1],"allow_free_text":true})",
       "data did not match any variant of untagged enum QuestionOption"},
      {"question: answer without time",
       R"({"type":"question","prompt":"?","options":[],"allow_free_text":true,"answer":{"text":"t"}})",
       "missing field `answered_at`"},
      {"question: answer with option twice",
       R"({"type":"question","prompt":"?","options":[],"allow_free_text":true,)"
       R"("answer":{"option":"a","answered_at":"t","option":"b"}})",
       "duplicate field `option`"},
      // Image and attachment.
      {"image: no blob", R"({"type":"image","alt":"x"})", "missing field `blob`"},
      {"image: blob without size", R"({"type":"image","blob":{"hash":"h","media_type":"image/png"}})",
       "missing field `size`"},
      {"attachment: no blob", R"({"type":"attachment"})", "missing field `blob`"},
      // Annotations.
      {"annotation: no target", R"({"type":"annotation","text":"n"})", "missing field `target`"},
      {"annotation: no text", R"({"type":"annotation","target":"obj_t"})", "missing field `text`"},
      {"annotation: emphasis in another case", R"({"type":"annotation","target":"t","text":"n","emphasis":"Strike"})",
       "unknown variant `Strike`, expected one of `highlight`, `strike`, `arrow`"},
      {"annotation: null emphasis", R"({"type":"annotation","target":"t","text":"n","emphasis":null})",
       "invalid type: null, expected variant identifier"},
      {"annotation: unknown delivery", R"({"type":"annotation","target":"t","text":"n","delivery":"sent"})",
       "unknown variant `sent`, expected `unsent` or `delivered`"},
      {"annotation: region without height",
       R"({"type":"annotation","target":"t","text":"n","region":{"x":1,"y":2,"width":3}})",
       "missing field `height`"},
      {"annotation: quote without hash", R"({"type":"annotation","target":"t","text":"n","quote":{"text":"q"}})",
       "missing field `hash`"},
      // Mini apps.
      {"mini app: no history", R"({"type":"miniapp","blob":)" + blob_json + R"(,"version":1})",
       "missing field `history`"},
      {"mini app: no version", R"({"type":"miniapp","blob":)" + blob_json + R"(,"history":[]})",
       "missing field `version`"},
      {"mini app: null modules", R"({"type":"miniapp","blob":)" + blob_json + R"(,"version":1,"history":[],"modules":null})",
       "invalid type: null, expected a sequence"},
      {"mini app: negative version", R"({"type":"miniapp","blob":)" + blob_json + R"(,"version":-1,"history":[]})",
       "invalid value: integer `-1`, expected u32"},
      {"mini app: fractional version", R"({"type":"miniapp","blob":)" + blob_json + R"(,"version":1.5,"history":[]})",
       "invalid type: floating point `1.5`, expected u32"},
      {"mini app: module without blob",
       R"({"type":"miniapp","blob":)" + blob_json + R"(,"version":1,"history":[],"modules":[{"specifier":"a","version":"1"}]})",
       "missing field `blob`"},
      // Components.
      {"template: no versions", R"({"type":"component_template","name":"C"})", "missing field `versions`"},
      {"template: version without source", R"({"type":"component_template","name":"C","versions":[{}]})",
       "missing field `source`"},
      {"template: example without props",
       R"({"type":"component_template","name":"C","versions":[{"source":"s","example":{"state":{}}}]})",
       "missing field `props`"},
      {"instance: no props", R"({"type":"component_instance","template":"obj_t","version":1})",
       "missing field `props`"},
      {"instance: no template", R"({"type":"component_instance","version":1,"props":{}})",
       "missing field `template`"},
      {"instance: state key twice",
       R"({"type":"component_instance","template":"t","version":1,"props":{},"state":{"a":1,"a":2}})",
       "duplicate field `a`"},
      // Canvases.
      {"canvas: overlap in another case", R"({"type":"canvas","layout":{"overlap":"Refused"}})",
       "unknown variant `Refused`, expected `allowed` or `refused`"},
      {"canvas: null compact", R"({"type":"canvas","layout":{"compact":null}})",
       "invalid type: null, expected a boolean"},
      // Ink.
      {"ink: no tool", R"({"type":"ink","color":"c","width":1,"pressure_real":false,"points":"p"})",
       "missing field `tool`"},
      {"ink: no color", R"({"type":"ink","tool":"pen","width":1,"pressure_real":false,"points":"p"})",
       "missing field `color`"},
      {"ink: no width", R"({"type":"ink","tool":"pen","color":"c","pressure_real":false,"points":"p"})",
       "missing field `width`"},
      {"ink: no pressure_real", R"({"type":"ink","tool":"pen","color":"c","width":1,"points":"p"})",
       "missing field `pressure_real`"},
      {"ink: no points", R"({"type":"ink","tool":"pen","color":"c","width":1,"pressure_real":false})",
       "missing field `points`"},
      {"ink: tool in another case", R"({"type":"ink","tool":"Pen","color":"c","width":1,"pressure_real":false,"points":"p"})",
       "unknown variant `Pen`, expected `pen` or `highlighter`"},
      // Relations.
      {"relation: no kind", R"({"type":"relation","from":"a","to":"b"})", "missing field `kind`"},
      {"relation: no from", R"({"type":"relation","to":"b","kind":"k"})", "missing field `from`"},
      {"relation: no to", R"({"type":"relation","from":"a","kind":"k"})", "missing field `to`"},
      {"relation: null head", R"({"type":"relation","from":"a","to":"b","kind":"k","head":null})",
       "invalid type: null, expected a boolean"},
      {"relation: side in another case", R"({"type":"relation","from":"a","to":"b","kind":"k","to_side":"North"})",
       "unknown variant `North`, expected one of `north`, `south`, `east`, `west`"},
      {"relation: unknown head", R"({"type":"relation","from":"a","to":"b","kind":"k","end":"circle"})",
       "unknown variant `circle`, expected one of `none`, `arrow`, `triangle`, `diamond`, `dot`, `bar`"},
      {"relation: unknown run", R"({"type":"relation","from":"a","to":"b","kind":"k","run":"wavy"})",
       "unknown variant `wavy`, expected one of `curved`, `straight`, `elbowed`"},
      {"relation: unknown dash", R"({"type":"relation","from":"a","to":"b","kind":"k","dash":"double"})",
       "unknown variant `double`, expected one of `solid`, `dashed`, `dotted`"},
      {"relation: kind twice", R"({"type":"relation","from":"a","to":"b","kind":"k","kind":"j"})",
       "duplicate field `kind`"},
      {"relation: kind as a number", R"({"type":"relation","from":"a","to":"b","kind":5})",
       "invalid type: integer `5`, expected a string"},
  };
  // `refusal` returns a string whether or not the read failed, so an input that is wrongly
  // accepted shows up as a mismatch with its `read as ` text, and the loop carries on.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.input), c.message) << c.name;
}

TEST(ContentKind, EachContentNamesItsKind) {
  // The records are default-built on purpose: the kind follows from which record type is held, not
  // from its members. A new content type needs a row here, since nothing in this table notices one
  // that is absent.
  const std::vector<std::pair<ObjectContent, std::string>> cases = {
      {TextContent{}, "text"},
      {CodeContent{}, "code"},
      {FileContent{}, "file"},
      {QuestionContent{}, "question"},
      {ImageContent{}, "image"},
      {AttachmentContent{}, "attachment"},
      {MiniAppContent{}, "miniapp"},
      {ComponentTemplateContent{}, "component_template"},
      {ComponentInstanceContent{}, "component_instance"},
      {AnnotationContent{}, "annotation"},
      {CanvasContent{}, "canvas"},
      {FolderContent{}, "folder"},
      {InkContent{}, "ink"},
      {RelationContent{}, "relation"},
      {GroupContent{}, "group"},
  };
  // `rfind` with position 0 can match only at the very start, so it returns 0 when the text begins
  // with the tag and `npos` otherwise. This also requires `type` to be the first key. The closing
  // quote after the word makes it a full match, so a longer tag that merely begins with the word
  // would fail.
  for (const auto& [content, word] : cases) {
    EXPECT_EQ(content.kind(), ObjectKind(word)) << word;
    // The kind is the tag the content is written with.
    EXPECT_EQ(json::to_text(content).rfind(R"({"type":")" + word + "\"", 0), 0u) << word;
  }
  // A bare `note` tag is enough, since a text card has no required members. The older spelling is
  // not remembered: the content reports `text`, which is also the tag it would be written with.
  auto note = json::from_text<ObjectContent>(R"({"type":"note"})");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->kind(), ObjectKind("text"));
}

// Copies of content share its record; a change through `edit` leaves every
// other copy as it was, and content compares by what it says.
TEST(ContentRecord, CopiesShareAndChangesStayApart) {
  // Held as `const`, so the later checks compare against a content this test does not change. Any
  // difference seen in it would have to come through the record it shares with `copy`.
  const ObjectContent original = CanvasContent{.emoji = "a", .layout = std::nullopt};
  ObjectContent copy = original;
  EXPECT_EQ(copy, original);
  // Asking for a record type that is not held gives a null pointer and leaves the content alone,
  // which the `edit<CanvasContent>` on the next line relies on.
  EXPECT_EQ(copy.edit_if<TextContent>(), nullptr);
  // This is the step where the two stop sharing. The write goes through the reference that `edit`
  // returns, so the record has to be separated before `edit` hands it out; otherwise `original`
  // would read `b` as well.
  copy.edit<CanvasContent>().emoji = "b";
  EXPECT_EQ(original.get<CanvasContent>().emoji, "a");
  EXPECT_EQ(copy.get<CanvasContent>().emoji, "b");
  EXPECT_NE(copy, original);
  // Puts the old value back, so `copy` and `original` hold equal records in separate places. The
  // move further down also depends on this, because it expects the moved content to equal
  // `original`.
  copy.edit<CanvasContent>().emoji = "a";
  EXPECT_EQ(copy, original) << "equal records, though held apart";

  // The default is an empty text card, equal to one made so, and changes alike.
  ObjectContent empty;
  // The default content is checked for its kind first, then against a content built explicitly
  // from an empty `TextContent`, so both ways of making an empty card must compare equal.
  EXPECT_TRUE(empty.holds<TextContent>());
  EXPECT_EQ(empty, ObjectContent(TextContent{}));
  EXPECT_EQ(empty.get<TextContent>(), TextContent{});
  // Repeats the copy-then-edit check for a default-built content. If default contents share one
  // common record, a write that reached it would alter every other empty card; `empty` must still
  // read as an untouched `TextContent` afterwards.
  ObjectContent written = empty;
  written.edit<TextContent>().text = "words";
  EXPECT_EQ(empty.get<TextContent>(), TextContent{});
  EXPECT_EQ(written.get<TextContent>().text, "words");
  // The empty card is written as `{"type":"text"}`, and reading that gives an equal content, so
  // the default survives a round trip through JSON.
  EXPECT_EQ(json::from_text<ObjectContent>(json::to_text(empty)), empty);

  // A moved-from content is an empty text card; assigning replaces the kind.
  ObjectContent moved = std::move(copy);
  // `copy` was set back to emoji `a` above, so the moved content must equal `original`. This shows
  // that the move carries the record over whole.
  EXPECT_EQ(moved, original);
  // Reading `copy` after the move is deliberate. The type promises a definite state there, equal
  // to a default-built content, so a moved-from content can still be compared, written or assigned
  // to.
  EXPECT_EQ(copy, ObjectContent());
  copy = RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b")};
  // `index()` is the run-time position of the held record and `content_index` the compile-time
  // position for a type. Their agreement is what lets code switch on one using the other.
  EXPECT_EQ(copy.index(), content_index<RelationContent>);
  // The visitor receives the record itself, not a wrapper, which the type name proves. It returns
  // a `std::string` so that every instantiation has the same return type and the names are
  // compared by their characters, not by pointer.
  EXPECT_EQ(copy.visit([](const auto& record) { return std::string(typeid(record).name()); }),
            typeid(RelationContent).name());
  EXPECT_EQ(copy.kinds_value(), ContentKinds(RelationContent{.from = ObjectId("obj_a"), .to = ObjectId("obj_b")}));
}

// One row is a card and the three results expected from it: its markdown, its document, and the
// card after `compile()`. Keeping them together shows how a single choice of `doc` and `text`
// affects all three.
struct Duality {
  const char* name;
  TextContent card;
  std::string markdown;        // as_markdown()
  richtext::Document document;  // document()
  TextContent compiled;        // after compile()
};

// `doc` wins whenever it is present; `text` stands in only while it is absent.
TEST(TextCard, DocumentAndMarkdown) {
  using richtext::compile::from_markdown;
  // `compile()` on a card without a document builds one from `text` and then drops the text:
  // `{.text = "# Title\n\nbody", .fit = true}` ends with only `doc` and `fit`. With a document
  // present it changes nothing, so `bye` stays beside `hi`. While there is only source,
  // `as_markdown()` returns it exactly, and `*a*  \n` keeps its trailing spaces and newline
  // instead of being compiled and rendered again.
  const std::vector<Duality> cases = {
      {"neither", TextContent{}, "", from_markdown(""), TextContent{.doc = from_markdown("")}},
      {"source only", TextContent{.text = "# Title\n\nbody", .fit = true},
       "# Title\n\nbody", from_markdown("# Title\n\nbody"),
       TextContent{.doc = from_markdown("# Title\n\nbody"), .fit = true}},
      {"source kept verbatim", TextContent{.text = "*a*  \n"}, "*a*  \n", from_markdown("*a*  \n"),
       TextContent{.doc = from_markdown("*a*  \n")}},
      {"document only", TextContent{.doc = hi()}, "hi", hi(), TextContent{.doc = hi()}},
      {"both: the document wins and the source stays", TextContent{.doc = hi(), .text = "bye"}, "hi", hi(),
       TextContent{.doc = hi(), .text = "bye"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.card.as_markdown(), c.markdown) << c.name;
    EXPECT_EQ(c.card.document(), c.document) << c.name;
    // `compile()` changes the card in place and the rows are `const`, so it works on a copy. The
    // two calls before it run on a `const` card, which shows that reading the markdown or the
    // document does not compile the card as a side effect.
    TextContent compiled = c.card;
    compiled.compile();
    EXPECT_EQ(compiled, c.compiled) << c.name;
  }
}

// A card given a new document keeps its fit and form, drops its source text
// and leaves the card it came from as it was.
TEST(TextCard, WithDocument) {
  // Every member is set to something other than its default, so the checks can tell a member that
  // was kept from one that was reset.
  const TextContent card{.doc = hi(), .text = "bye", .fit = true, .form = TextForm::ellipse};
  const richtext::Document next = richtext::compile::from_markdown("next");
  EXPECT_EQ(card.with_document(next), (TextContent{.doc = next, .fit = true, .form = TextForm::ellipse}));
  // Spelled out again instead of being compared with a saved copy, so the check does not lean on
  // copying being right.
  EXPECT_EQ(card, (TextContent{.doc = hi(), .text = "bye", .fit = true, .form = TextForm::ellipse}));
  // Starts from a card that has only source text. The text is not compiled or merged into the
  // result; the new document simply takes its place, and the unset `fit` and `form` stay at their
  // defaults.
  EXPECT_EQ(TextContent{.text = "source"}.with_document(next), TextContent{.doc = next});
}

TEST(TextCard, FromMarkdown) {
  // Unlike `TextContent{.text = ...}`, which stores the source and leaves `doc` absent, this
  // factory compiles at once and keeps no source.
  const TextContent card = TextContent::markdown("- one\n- two");
  EXPECT_EQ(card, (TextContent{.doc = richtext::compile::from_markdown("- one\n- two")}));
  // Because no source is kept, the written card has a `doc` key and no `text` key. The tag comes
  // from the `ObjectContent` wrapped around the record.
  EXPECT_EQ(json::to_text(ObjectContent(TextContent::markdown("hi"))),
            R"({"type":"text","doc":)" + std::string(hi_doc) + "}");
  // The empty card's document is one empty paragraph, written as such.
  EXPECT_EQ(json::to_text(ObjectContent(TextContent::markdown(""))),
            R"({"type":"text","doc":{"content":[{"type":"paragraph","content":[]}]}})");
}

TEST(MiniApp, SupersededBy) {
  // A named value used in both the starting and the expected content, since replacing the blob
  // must carry the app's state over unchanged.
  const Value state(Object{{"count", 2}});
  const MiniAppContent app{.blob = blob("B"),
                           .version = 3,
                           .history = {blob("A")},
                           .modules = {module("m1"), module("m2")},
                           .history_modules = {{}},
                           .state = state};
  // The old blob `B` goes to the end of `history`, and the modules it ran with, `m1` and `m2`, go
  // to the end of `history_modules`. Both lists grow from one entry to two, so an index still
  // pairs a blob with its modules: `A` with none, `B` with both. The new blob starts without
  // modules, and the version goes from 3 to 4.
  const MiniAppContent expected{.blob = blob("C"),
                                .version = 4,
                                .history = {blob("A"), blob("B")},
                                .modules = {},
                                .history_modules = {{}, {module("m1"), module("m2")}},
                                .state = state};
  // `app` is `const`, so this call must work from copies. The next line makes the same call on a
  // temporary, whose members may be moved from; both must give the same result, so a change to one
  // path has to be matched in the other.
  EXPECT_EQ(app.superseded_by(blob("C")), expected) << "from a kept content";
  EXPECT_EQ(MiniAppContent(app).superseded_by(blob("C")), expected) << "from a consumed content";
  // Guards against the `const` call altering its source: the version must still be 3 and not the 4
  // of the result.
  EXPECT_EQ(app.version, 3u) << "the kept content is unchanged";

  // A separate, non-`const` copy, so that its version can be raised and it can then be consumed by
  // the `std::move` below. It is not read again after that.
  MiniAppContent last = app;
  last.version = std::numeric_limits<std::uint32_t>::max();
  // The largest 32-bit value is 4294967295, and adding one in unsigned arithmetic would wrap to 0,
  // making the newest version look like the oldest. The count stays at the maximum instead.
  EXPECT_EQ(std::move(last).superseded_by(blob("C")).version, std::numeric_limits<std::uint32_t>::max())
      << "the version saturates";
}

TEST(Relation, DefaultWord) {
  // The word uses a hyphen, unlike tags such as `component_template`. Relation kinds are not
  // checked against a list: words such as `blocks` and `k` read without error in the tables above,
  // whereas `run`, `dash` and the heads accept only listed words.
  EXPECT_EQ(RelationKind::related_to().text(), "related-to");
  // Reading never fills the word in.
  auto r = json::from_text<ObjectContent>(R"({"type":"relation","from":"a","to":"b","kind":""})");
  // Stops the test before the dereference on the next line if the read failed. A relation with no
  // `kind` key at all is refused, as the refusal table shows, so the key has to be present here.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r).get<RelationContent>().kind, RelationKind(""));
}

// Records that travel outside a content (in operations and intents) keep the
// same form on their own.
TEST(ContentJson, RecordsOnTheirOwn) {
  // No `type` key appears, because the tag belongs to `ObjectContent` and not to the record. The
  // other conventions still hold: width 1 is written as `1.0`, and the unset `pressure_real` is
  // written as `false`.
  EXPECT_EQ(json::to_text(InkContent{.tool = InkTool::pen, .color = "c", .width = 1, .points = "p"}),
            R"({"tool":"pen","color":"c","width":1.0,"pressure_real":false,"points":"p"})");
  EXPECT_EQ(json::to_text(FileQuote{"h", "t"}), R"({"hash":"h","text":"t"})");
  // The list mixes the two shapes an option may take. Each element is judged on its own: a JSON
  // string becomes a plain option, and an object with `label` and `object` becomes a candidate.
  auto options = json::from_text<std::vector<QuestionOption>>(R"(["a",{"label":"b","object":"obj_b"}])");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(*options, (std::vector<QuestionOption>{QuestionOption("a"),
                                                   QuestionOption(QuestionCandidate{"b", ObjectId("obj_b")})}));
  // `null` is neither a string nor an object, so it fits neither shape. The message is the same
  // one a bad option gives inside a whole question, so the wording does not depend on where the
  // option was read.
  EXPECT_EQ(json::from_text<QuestionOption>("null").error().message,
            "data did not match any variant of untagged enum QuestionOption");
}

}  // namespace
}  // namespace corvane::protocol
