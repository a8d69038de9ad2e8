#include "corvane/protocol/intent.hpp"

#include <gtest/gtest.h>

#include "json_cases.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {
namespace {

using json_cases::check_refused;
using json_cases::check_written;

TEST(FileRefAndObjectRef, WrittenForm) {
  check_written<FileRef>({
      {"without anchor: null", R"({"path":"a.md"})", R"({"path":"a.md","anchor":null})"},
      {"with anchor", R"({"anchor":"Intro","path":"a.md","x":1})", R"({"path":"a.md","anchor":"Intro"})"},
  });
  check_refused<FileRef>({
      {"no path", R"({"anchor":"x"})", "missing field `path`"},
      {"path twice", R"({"path":"a","path":"b"})", "duplicate field `path`"},
  });
  check_written<ObjectRef>({
      {"without file", R"({"id":"obj_1","kind":"text","label":"Plan"})",
       R"({"id":"obj_1","kind":"text","label":"Plan"})"},
      {"null file reads as absent", R"({"id":"obj_1","kind":"text","label":"Plan","file":null})",
       R"({"id":"obj_1","kind":"text","label":"Plan"})"},
      {"with file, keys in any order",
       R"({"file":{"path":"r.md"},"label":"R","kind":"file","id":"obj_2","z":true})",
       R"({"id":"obj_2","kind":"file","label":"R","file":{"path":"r.md","anchor":null}})"},
  });
  check_refused<ObjectRef>({
      {"no label", R"({"id":"o","kind":"text"})", "missing field `label`"},
      {"no kind", R"({"id":"o","label":"l"})", "missing field `kind`"},
      {"kind twice", R"({"id":"o","kind":"a","kind":"b","label":"l"})", "duplicate field `kind`"},
      {"not an object", R"("obj_1")", "invalid type: string \"obj_1\", expected struct ObjectRef"},
  });
}

TEST(IntentPayload, WrittenForm) {
  check_written<IntentPayload>({
      {"ask", R"({"text":"hi","type":"ask"})", R"({"type":"ask","text":"hi"})"},
      {"ask with empty text", R"({"type":"ask","text":""})", R"({"type":"ask","text":""})"},
      {"answer with only a question: the rest null", R"({"type":"answer","question":"obj_q"})",
       R"({"type":"answer","question":"obj_q","option":null,"object":null,"text":null})"},
      {"answer with everything",
       R"({"type":"answer","text":"t","object":"obj_a","option":"A","question":"obj_q"})",
       R"({"type":"answer","question":"obj_q","option":"A","object":"obj_a","text":"t"})"},
      {"edits is the tag alone", R"({"type":"edits","text":"ignored"})", R"({"type":"edits"})"},
      {"mini app event keeps its data's member order",
       R"({"type":"miniapp_event","app":"obj_m","event":"tick","data":{"z":1,"a":[true,null,1.5]}})",
       R"({"type":"miniapp_event","app":"obj_m","event":"tick","data":{"z":1,"a":[true,null,1.5]}})"},
      {"mini app event with null data", R"({"data":null,"type":"miniapp_event","app":"obj_m","event":"e"})",
       R"({"type":"miniapp_event","app":"obj_m","event":"e","data":null})"},
      {"command", R"({"type":"command","name":"review","args":""})",
       R"({"type":"command","name":"review","args":""})"},
  });
  check_refused<IntentPayload>({
      {"unknown tag", R"({"type":"shout"})",
       "unknown variant `shout`, expected one of `ask`, `answer`, `edits`, `miniapp_event`, `command`"},
      {"no tag", R"({"text":"hi"})", "missing field `type`"},
      {"ask without text", R"({"type":"ask"})", "missing field `text`"},
      {"answer without question", R"({"type":"answer","option":"A"})", "missing field `question`"},
      {"mini app event without data", R"({"type":"miniapp_event","app":"a","event":"e"})",
       "missing field `data`"},
      {"command without args", R"({"type":"command","name":"n"})", "missing field `args`"},
      {"text twice", R"({"type":"ask","text":"a","text":"b"})", "duplicate field `text`"},
      {"tag twice", R"({"type":"ask","type":"ask","text":"a"})", "duplicate field `type`"},
      {"a string", R"("ask")", "invalid type: string \"ask\", expected internally tagged enum IntentPayload"},
  });
}

#define REF_A R"({"id":"obj_a","kind":"text","label":"A"})"
#define REF_F R"({"id":"obj_f","kind":"file","label":"F","file":{"path":"f.md","anchor":"H"}})"

TEST(EditSummary, WrittenForm) {
  check_written<EditSummary>({
      {"relation added",
       R"({"kind":"explains","to":)" REF_F R"(,"from":)" REF_A R"(,"edit":"relation_added"})",
       R"({"edit":"relation_added","from":)" REF_A R"(,"to":)" REF_F R"(,"kind":"explains"})"},
      {"relation removed", R"({"edit":"relation_removed","from":)" REF_A R"(,"to":)" REF_A R"(,"kind":"k"})",
       R"({"edit":"relation_removed","from":)" REF_A R"(,"to":)" REF_A R"(,"kind":"k"})"},
      {"annotated without a quote: no quote, no file_changed",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A R"(,"emphasis":"strike","text":"no"})",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A R"(,"emphasis":"strike","text":"no"})"},
      {"annotated with a quote and file_changed",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_F
       R"(,"emphasis":"arrow","text":"t","quote":{"hash":"h","text":"q"},"file_changed":false})",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_F
       R"(,"emphasis":"arrow","text":"t","quote":{"hash":"h","text":"q"},"file_changed":false})"},
      {"annotated with null quote and file_changed",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A
       R"(,"emphasis":"highlight","text":"t","quote":null,"file_changed":null})",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A R"(,"emphasis":"highlight","text":"t"})"},
      {"object deleted", R"({"edit":"object_deleted","object":)" REF_A "}",
       R"({"edit":"object_deleted","object":)" REF_A "}"},
      {"component state set", R"({"edit":"component_state_set","object":)" REF_A R"(,"key":"n","value":[1,"x"]})",
       R"({"edit":"component_state_set","object":)" REF_A R"(,"key":"n","value":[1,"x"]})"},
      {"component state cleared: no value", R"({"edit":"component_state_set","object":)" REF_A R"(,"key":"n"})",
       R"({"edit":"component_state_set","object":)" REF_A R"(,"key":"n"})"},
  });
  check_refused<EditSummary>({
      {"unknown tag", R"({"edit":"moved"})",
       "unknown variant `moved`, expected one of `relation_added`, `relation_removed`, `annotated`, "
       "`object_deleted`, `component_state_set`"},
      {"no tag", R"({"object":)" REF_A "}", "missing field `edit`"},
      {"annotated without emphasis",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A R"(,"text":"t"})",
       "missing field `emphasis`"},
      {"emphasis in another case",
       R"({"edit":"annotated","annotation":"obj_n","target":)" REF_A R"(,"emphasis":"Strike","text":"t"})",
       "unknown variant `Strike`, expected one of `highlight`, `strike`, `arrow`"},
      {"relation without kind", R"({"edit":"relation_added","from":)" REF_A R"(,"to":)" REF_A "}",
       "missing field `kind`"},
      {"deleted object twice", R"({"edit":"object_deleted","object":)" REF_A R"(,"object":)" REF_A "}",
       "duplicate field `object`"},
      {"reference without label", R"({"edit":"object_deleted","object":{"id":"o","kind":"k"}})",
       "missing field `label`"},
  });
}

#define INTENT_HEAD R"("id":"int_1","project":"prj_1","canvas":"obj_c")"
#define INTENT_TAIL R"("created_at":"2024-01-02T03:04:05.006Z","status":"pending")"

TEST(HumanIntent, WrittenForm) {
  check_written<HumanIntent>({
      {"without binding; missing wanted and delivered_at",
       "{" INTENT_HEAD R"(,"kind":"edits","references":[],"payload":{"type":"edits"},"edits":[],)" INTENT_TAIL "}",
       "{" INTENT_HEAD R"(,"kind":"edits","references":[],"wanted":[],"payload":{"type":"edits"},"edits":[],)" INTENT_TAIL
       R"(,"delivered_at":null})"},
      {"binding between canvas and kind; older name space; keys in any order",
       R"({"status":"delivered","delivered_at":"2024-01-03T00:00:00.000Z","created_at":"2024-01-02T03:04:05.006Z",)"
       R"("edits":[{"edit":"object_deleted","object":)" REF_A R"(}],"payload":{"type":"ask","text":"go"},)"
       R"("wanted":["text","text"],"references":[)" REF_A "," REF_F R"(],"kind":"ask","binding":"bnd_1",)"
       R"("space":"obj_c","project":"prj_1","id":"int_1","extra":{"a":1}})",
       "{" INTENT_HEAD R"(,"binding":"bnd_1","kind":"ask","references":[)" REF_A "," REF_F
       R"(],"wanted":["text","text"],"payload":{"type":"ask","text":"go"},"edits":[{"edit":"object_deleted","object":)" REF_A
       R"(}],"created_at":"2024-01-02T03:04:05.006Z","status":"delivered","delivered_at":"2024-01-03T00:00:00.000Z"})"},
      {"a kind that disagrees with the payload reads unchanged",
       "{" INTENT_HEAD R"(,"kind":"command","references":[],"wanted":[],"payload":{"type":"ask","text":""},"edits":[],)"
       R"("created_at":"t","status":"claimed","delivered_at":null})",
       "{" INTENT_HEAD R"(,"kind":"command","references":[],"wanted":[],"payload":{"type":"ask","text":""},"edits":[],)"
       R"("created_at":"t","status":"claimed","delivered_at":null})"},
  });
}

TEST(HumanIntent, Refused) {
  check_refused<HumanIntent>({
      {"no edits", "{" INTENT_HEAD R"(,"kind":"ask","references":[],"payload":{"type":"ask","text":""},)" INTENT_TAIL "}",
       "missing field `edits`"},
      {"no references", "{" INTENT_HEAD R"(,"kind":"ask","payload":{"type":"ask","text":""},"edits":[],)" INTENT_TAIL "}",
       "missing field `references`"},
      {"no status", "{" INTENT_HEAD R"(,"kind":"ask","references":[],"payload":{"type":"ask","text":""},"edits":[],"created_at":"t"})",
       "missing field `status`"},
      {"no canvas", R"({"id":"i","project":"p","kind":"ask","references":[],"payload":{"type":"ask","text":""},"edits":[],)" INTENT_TAIL "}",
       "missing field `canvas`"},
      {"canvas and space", "{" INTENT_HEAD R"(,"space":"obj_d","kind":"ask","references":[],"payload":{"type":"ask","text":""},"edits":[],)" INTENT_TAIL "}",
       "duplicate field `canvas`"},
      {"unknown kind", "{" INTENT_HEAD R"(,"kind":"Ask","references":[],"payload":{"type":"ask","text":""},"edits":[],)" INTENT_TAIL "}",
       "unknown variant `Ask`, expected one of `ask`, `answer`, `edits`, `miniapp_event`, `command`"},
      {"unknown status", "{" INTENT_HEAD R"(,"kind":"ask","references":[],"payload":{"type":"ask","text":""},"edits":[],"created_at":"t","status":"done"})",
       "unknown variant `done`, expected one of `pending`, `claimed`, `delivered`"},
      {"wanted null", "{" INTENT_HEAD R"(,"kind":"ask","references":[],"wanted":null,"payload":{"type":"ask","text":""},"edits":[],)" INTENT_TAIL "}",
       "invalid type: null, expected a sequence"},
      {"a list", "[]", "invalid type: sequence, expected struct HumanIntent"},
  });
}

ObjectRef ref(std::string id, std::string kind) {
  return ObjectRef{ObjectId(std::move(id)), ObjectKind(std::move(kind)), "L", std::nullopt};
}

TEST(HumanIntent, MakeDropsRepeatedWantedKindsAndStartsPending) {
  std::vector<ObjectKind> wanted;
  for (const char* k : {"text", "code", "text", "file", "code"}) wanted.emplace_back(k);
  const auto made = HumanIntent::make(ProjectId("prj_1"), ObjectId("obj_c"), std::nullopt,
                                      {ref("obj_a", "text"), ref("obj_b", "text")}, wanted,
                                      AskPayload{"hi"}, {});
  EXPECT_EQ(made.wanted, (std::vector<ObjectKind>{ObjectKind("text"), ObjectKind("code"), ObjectKind("file")}));
  EXPECT_EQ(made.kind, IntentKind::ask);
  EXPECT_EQ(made.status, IntentStatus::pending);
  EXPECT_FALSE(made.delivered_at.has_value());
  EXPECT_EQ(made.id.text().substr(0, 4), "int_");
  EXPECT_EQ(made.id.text().size(), 12u);
  EXPECT_EQ(made.created_at.text().size(), 24u);
  EXPECT_EQ(made.references.size(), 2u);
  EXPECT_EQ(made.project, ProjectId("prj_1"));
  EXPECT_EQ(made.canvas, ObjectId("obj_c"));

  const auto other = HumanIntent::make(ProjectId("prj_1"), ObjectId("obj_c"), std::nullopt, {}, {},
                                       AskPayload{"hi"}, {});
  EXPECT_NE(other.id, made.id);
}

TEST(HumanIntent, MakeSetsKindFromPayload) {
  const struct {
    IntentPayload payload;
    IntentKind kind;
  } cases[] = {
      {AskPayload{}, IntentKind::ask},
      {AnswerPayload{ObjectId("obj_q")}, IntentKind::answer},
      {EditsPayload{}, IntentKind::edits},
      {MiniAppEventPayload{ObjectId("obj_m"), "e", json::Value{}}, IntentKind::miniapp_event},
      {CommandPayload{"c", ""}, IntentKind::command},
  };
  for (const auto& c : cases) {
    const auto made = HumanIntent::make(ProjectId("p"), ObjectId("c"), BindingId("b"), {}, {}, c.payload, {});
    EXPECT_EQ(made.kind, c.kind) << made.payload.index();
    EXPECT_EQ(made.binding, BindingId("b"));
  }
}

TEST(HumanIntent, MadeEditsIntentIsWrittenWithTagOnlyPayloadAndNullDelivery) {
  auto made = HumanIntent::make(ProjectId("prj_1"), ObjectId("obj_c"), std::nullopt, {}, {},
                                EditsPayload{}, {});
  made.id = IntentId("int_1");
  made.created_at = Timestamp("2024-01-02T03:04:05.006Z");
  EXPECT_EQ(json::to_text(made),
            "{" INTENT_HEAD R"(,"kind":"edits","references":[],"wanted":[],"payload":{"type":"edits"},"edits":[],)" INTENT_TAIL
            R"(,"delivered_at":null})");
}

}  // namespace
}  // namespace corvane::protocol
