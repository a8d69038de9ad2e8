/*
 * Pins down the exact text that render_intent and render_intents produce. ref() and intent() build
 * the input, and each table row pairs an intent with the text expected in the middle of its
 * rendering. The loops put the shared header before that text and the shared closing paragraph
 * after it, then compare the whole string, so a changed space or line feed fails. Because intent()
 * gives each intent the same id and time, one header constant serves both tables; the joining test
 * overrides the two fields for its second intent.
 */
#include "corvane/protocol/intent_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::protocol {
namespace intent_text_test {

// Compared byte for byte, so the dash is spelled as its three UTF-8 bytes. A hex escape swallows
// every hex digit that follows it; the space after \x94 is what ends the last one here. The text
// ends in exactly one line feed, which the joining test builds on when it expects an empty line
// between two renderings.
const std::string closing =
    "The obj_ identifiers above are for the workspace tools: pass them as arguments when you "
    "update, connect, arrange or answer. When you reply to the person, call things by their "
    "names \xE2\x80\x94 never by an identifier.\n";

// Repeats the id and the time that intent() sets, so a change to either has to be made in both
// places. The two escaped bytes are a middle dot in UTF-8.
const std::string header = "[workspace intent int_test0001 \xC2\xB7 2024-05-06T07:08:09.010Z]\n";

ObjectRef ref(std::string id, std::string kind, std::string label,
              std::optional<FileRef> file = std::nullopt) {
  return ObjectRef{ObjectId(std::move(id)), ObjectKind(std::move(kind)), std::move(label),
                   std::move(file)};
}

// Builds an intent whose id and time match the header constant. Everything after the payload
// defaults to empty, so a row names only what it is about. The parameters are taken by value and
// moved into the result.
HumanIntent intent(IntentPayload payload, std::vector<ObjectRef> references = {},
                   std::vector<std::string> wanted = {}, std::vector<EditSummary> edits = {}) {
  HumanIntent i;
  i.id = IntentId("int_test0001");
  i.project = ProjectId("prj_p");
  i.canvas = ObjectId("obj_canvas");
  // Taken from the payload so that the two cannot disagree, and read before the payload is moved
  // away a few lines below.
  i.kind = payload.kind();
  i.references = std::move(references);
  for (auto& w : wanted) i.wanted.emplace_back(std::move(w));
  i.payload = std::move(payload);
  i.edits = std::move(edits);
  i.created_at = Timestamp("2024-05-06T07:08:09.010Z");
  return i;
}

// Parses JSON for a table row. It uses EXPECT because an ASSERT returns without a value and would
// not compile in a function that returns one. On bad JSON the failure is recorded with the text,
// and a default value lets the rest of the table be built.
json::Value value(std::string_view text) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

struct Case {
  const char* name;
  HumanIntent intent;
  std::string expected;  // the text between the header and the closing paragraph
};

// Covers each payload without edits. A selection is introduced by "selected:", or by "sent:" when
// an ask has no text. Up to four references share one line; from five on they are grouped by kind.
// For a, b, e, d, f the kinds first appear as text, file, group, so the lines read 3 text cards
// (a, e, f), 1 file (b), 1 group (d).
TEST(RenderIntent, GoldenTexts) {
  const auto a = ref("obj_a", "text", "Plan");
  const auto b = ref("obj_b", "file", "Readme", FileRef{"docs/README.md", std::nullopt});
  // The heading contains quotation marks to show that nothing is escaped: it comes out as "Getting
  // "started"", with the inner marks untouched.
  const auto c = ref("obj_c", "file", "Setup", FileRef{"docs/guide.md", "Getting \"started\""});
  const auto d = ref("obj_d", "group", "Bundle");
  const auto e = ref("obj_e", "text", "Notes");
  const auto f = ref("obj_f", "text", "Todo");
  const auto q = ref("obj_q", "question", "Which one?");
  const auto app = ref("obj_app", "miniapp", "Timer");

  // The place of "wanted:" depends on the payload: before "said:" in an ask, after it in an
  // answer, and before the "invoked" line of a command. For a chosen object, the label found among
  // the references wins over the option text: obj_a shows "Plan" although the option says
  // "Second". The option is the fallback for an unknown object, and without either the quotes stay
  // empty.
  const std::vector<Case> cases = {
      {"ask with nothing at all", intent(AskPayload{}), ""},
      {"ask with empty text sends the selection",
       intent(AskPayload{}, {a, b, c}),
       "sent: obj_a \"Plan\" (text), obj_b \"Readme\" (file) at docs/README.md, obj_c \"Setup\" "
       "(file) at docs/guide.md, heading \"Getting \"started\"\"\n"},
      {"ask with one reference, wanted kinds and text",
       intent(AskPayload{"make it shorter"}, {a}, {"text", "code"}),
       "selected: obj_a \"Plan\" (text)\n"
       "wanted: text, code\n"
       "said: make it shorter\n"},
      {"ask text and labels are inserted verbatim",
       intent(AskPayload{"two\nlines \"quoted\""}, {ref("obj_x", "text", "a \"b\"\nc")}),
       "selected: obj_x \"a \"b\"\nc\" (text)\n"
       "said: two\nlines \"quoted\"\n"},
      {"four references stay on one line",
       intent(AskPayload{"look"}, {a, b, d, e}),
       "selected: obj_a \"Plan\" (text), obj_b \"Readme\" (file) at docs/README.md, obj_d "
       "\"Bundle\" (group), obj_e \"Notes\" (text)\n"
       "said: look\n"},
      {"five references are counted by kind in order of first occurrence",
       intent(AskPayload{"look"}, {a, b, e, d, f}),
       "selected: 5 things, by kind\n"
       "  3 text cards: obj_a \"Plan\", obj_e \"Notes\", obj_f \"Todo\"\n"
       "  1 file: obj_b \"Readme\" at docs/README.md\n"
       "  1 group: obj_d \"Bundle\"\n"
       "said: look\n"},
      {"by-kind form with plural nouns, other kinds and a file heading",
       intent(AskPayload{}, {b, c, ref("obj_i", "ink", "Stroke"), ref("obj_j", "ink", "Line"),
                             ref("obj_k", "widget", "W1"), ref("obj_l", "widget", "W2"),
                             ref("obj_m", "relation", "Link"), ref("obj_n", "canvas", "Board")},
              {"image"}),
       "sent: 8 things, by kind\n"
       "  2 files: obj_b \"Readme\" at docs/README.md, obj_c \"Setup\" at docs/guide.md, heading "
       "\"Getting \"started\"\"\n"
       "  2 strokes: obj_i \"Stroke\", obj_j \"Line\"\n"
       "  2 widgets: obj_k \"W1\", obj_l \"W2\"\n"
       "  1 connection: obj_m \"Link\"\n"
       "  1 canvas: obj_n \"Board\"\n"
       "wanted: image\n"},
      {"answer with an object among the references",
       intent(AnswerPayload{ObjectId("obj_q"), "Second", ObjectId("obj_a"), "because"}, {q, a},
              {"text"}),
       "answered: obj_q \"Which one?\"\n"
       "chose: obj_a \"Plan\"\n"
       "said: because\n"
       "wanted: text\n"},
      {"answer whose question and object are not among the references",
       intent(AnswerPayload{ObjectId("obj_q"), "Second", ObjectId("obj_z"), std::nullopt}),
       "answered: obj_q \"\"\n"
       "chose: obj_z \"Second\"\n"},
      {"answer with an unknown object and no option",
       intent(AnswerPayload{ObjectId("obj_q"), std::nullopt, ObjectId("obj_z"), std::nullopt}, {q}),
       "answered: obj_q \"Which one?\"\n"
       "chose: obj_z \"\"\n"},
      {"answer with an option only is not quoted; references give no selection block",
       intent(AnswerPayload{ObjectId("obj_q"), "Yes please", std::nullopt, std::nullopt}, {q, a}),
       "answered: obj_q \"Which one?\"\n"
       "chose: Yes please\n"},
      {"answer with free text only",
       intent(AnswerPayload{ObjectId("obj_q"), std::nullopt, std::nullopt, "neither"}, {q}),
       "answered: obj_q \"Which one?\"\n"
       "said: neither\n"},
      {"live-mode edits without edits or references",
       intent(EditsPayload{}, {a}, {"code"}),
       "workspace edits (live mode)\n"
       "wanted: code\n"},
      {"mini app event with compact data",
       intent(MiniAppEventPayload{ObjectId("obj_app"), "lap", value(R"({ "n" : 3, "s": "x y" })")},
              {app}),
       "mini app obj_app \"Timer\" emitted \"lap\"\n"
       "payload: {\"n\":3,\"s\":\"x y\"}\n"},
      {"mini app event from an app not among the references",
       intent(MiniAppEventPayload{ObjectId("obj_app"), "done", value(R"("ok")")}, {}, {"text"}),
       "mini app obj_app \"\" emitted \"done\"\n"
       "payload: \"ok\"\n"
       "wanted: text\n"},
      {"command with arguments and a selection",
       intent(CommandPayload{"review", "--fast now"}, {a}, {"text"}),
       "selected: obj_a \"Plan\" (text)\n"
       "wanted: text\n"
       "invoked your command `review` with: --fast now\n"},
      {"command without arguments ends at the backquote",
       intent(CommandPayload{"compact", ""}),
       "invoked your command `compact`\n"},
  };
  // Inside the loop, c is the table row and hides the reference of the same name above. EXPECT
  // lets the remaining rows run after a mismatch, and the row's name tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(render_intent(c.intent), header + c.expected + closing) << c.name;
  }
}

// Edits follow all other blocks, one "  - " line each, in the order given. An annotation with a
// quote adds indented lines: where the file is, whether it changed, the hash, then the quoted
// text. The last field of AnnotatedEdit has three states: false says the file is as it was, true
// says it has changed, and an empty optional leaves the sentence out.
TEST(RenderIntent, EditsBlock) {
  const auto a = ref("obj_a", "text", "Plan");
  const auto doc = ref("obj_doc", "file", "Guide", FileRef{"docs/guide.md", "Install"});
  const auto whole = ref("obj_w", "file", "Whole", FileRef{"src/main.cpp", std::nullopt});
  const auto widget = ref("obj_w2", "component_instance", "Counter");

  // Quoted text is split at line feeds, and a carriage return is dropped only directly before one.
  // "a\n\nb\rc\nlast" therefore gives four quoted lines: a, an empty one, b\rc and last. A final
  // line feed opens no further line, so the CRLF quote gives two lines, and an empty quote gives
  // none below its hash.
  const std::vector<Case> cases = {
      {"one of each summary",
       intent(AskPayload{"done?"}, {a, doc}, {"file"},
              {RelationAddedEdit{a, doc, "explains"}, RelationRemovedEdit{doc, a, "blocks"},
               ObjectDeletedEdit{ref("obj_old", "ink", "Scribble")},
               ComponentStateSetEdit{widget, "count", value("[1, {\"a\": null}]")},
               ComponentStateSetEdit{widget, "mode", std::nullopt},
               AnnotatedEdit{ObjectId("obj_ann"), a, AnnotationEmphasis::strike, "drop this",
                             std::nullopt, std::nullopt}}),
       "selected: obj_a \"Plan\" (text), obj_doc \"Guide\" (file) at docs/guide.md, heading "
       "\"Install\"\n"
       "wanted: file\n"
       "said: done?\n"
       "edits since last message:\n"
       "  - added relation obj_a \"Plan\" -> obj_doc \"Guide\" (explains)\n"
       "  - removed relation obj_doc \"Guide\" -> obj_a \"Plan\" (blocks)\n"
       "  - deleted obj_old \"Scribble\"\n"
       "  - set obj_w2 \"Counter\" count = [1,{\"a\":null}]\n"
       "  - set obj_w2 \"Counter\" mode cleared\n"
       "  - annotated obj_a \"Plan\" (strike): drop this\n"},
      {"quote on a file section, unchanged; CRLF lines lose their carriage returns",
       intent(EditsPayload{}, {}, {},
              {AnnotatedEdit{ObjectId("obj_ann"), doc, AnnotationEmphasis::highlight, "typo here",
                             FileQuote{"abc123", "first line\r\nsecond line\r\n"}, false}}),
       "workspace edits (live mode)\n"
       "edits since last message:\n"
       "  - annotated obj_doc \"Guide\" (highlight): typo here\n"
       "    file: at docs/guide.md, heading \"Install\"\n"
       "    the file is as it was when this note was written\n"
       "    the section as the human saw it (hash abc123):\n"
       "    > first line\n"
       "    > second line\n"},
      {"quote on a whole file that changed; last line without a line feed; inner empty line and "
       "lone carriage return kept",
       intent(EditsPayload{}, {}, {},
              {AnnotatedEdit{ObjectId("obj_ann"), whole, AnnotationEmphasis::arrow, "here",
                             FileQuote{"h", "a\n\nb\rc\nlast"}, true}}),
       "workspace edits (live mode)\n"
       "edits since last message:\n"
       "  - annotated obj_w \"Whole\" (arrow): here\n"
       "    file: at src/main.cpp\n"
       "    the file has changed since this note was written\n"
       "    the section as the human saw it (hash h):\n"
       "    > a\n"
       "    > \n"
       "    > b\rc\n"
       "    > last\n"},
      {"quote on a target without a file, file state unknown, empty quote text",
       intent(EditsPayload{}, {}, {},
              {AnnotatedEdit{ObjectId("obj_ann"), a, AnnotationEmphasis::highlight, "",
                             FileQuote{"h0", ""}, std::nullopt}}),
       "workspace edits (live mode)\n"
       "edits since last message:\n"
       "  - annotated obj_a \"Plan\" (highlight): \n"
       "    the section as the human saw it (hash h0):\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_intent(c.intent), header + c.expected + closing) << c.name;
  }
}

// Each rendering already ends in a line feed, so the join adds a single one between two intents
// and nothing after the last. An empty list gives an empty string, with no header or closing.
TEST(RenderIntents, JoinsRenderingsWithOneEmptyLine) {
  EXPECT_EQ(render_intents({}), "");

  const std::vector<HumanIntent> one = {intent(AskPayload{"hi"})};
  EXPECT_EQ(render_intents(one), header + "said: hi\n" + closing);

  // The second intent gets its own id and time, so the expected text shows that each rendering
  // carries the header of its own intent.
  auto second = intent(CommandPayload{"go", ""});
  second.id = IntentId("int_test0002");
  second.created_at = Timestamp("2024-05-06T07:08:10.000Z");
  const std::vector<HumanIntent> two = {intent(AskPayload{"hi"}), second};
  EXPECT_EQ(render_intents(two),
            header + "said: hi\n" + closing + "\n" +
                "[workspace intent int_test0002 \xC2\xB7 2024-05-06T07:08:10.000Z]\n"
                "invoked your command `go`\n" +
                closing);
}

}  // namespace intent_text_test
}  // namespace corvane::protocol
