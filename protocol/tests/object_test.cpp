/*
 * Pins how actors, geometry, provenance, placements, projects, machines, agent bindings and
 * workspace objects are read from JSON and written back. Most tests are tables: a check_written
 * row holds a label, a text to read and the text expected after writing; a check_refused row holds
 * a label, a bad text and the error expected. Inputs are often loose, with shuffled keys, older
 * names, nulls or unknown keys, while the expected text has one fixed key order. Two macros splice
 * shared JSON into the rows, so a change in the form of provenance touches many tables at once.
 */
#include "corvane/protocol/object.hpp"

#include <gtest/gtest.h>

#include "json_cases.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {
namespace {

using json_cases::check_refused;
using json_cases::check_written;

// A macro and not a constant, because adjacent string literals are joined at compile time and PROV
// can then stand in the middle of a JSON text. It is already in written form, null `origin`
// included, so it fits both the input and the expected output of a row.
#define PROV R"({"actor":{"actor":"system"},"created_at":"2024-01-02T03:04:05.006Z","origin":null})"

// Actors compare by who they are, however they were made or read; reading one
// twice gives equal actors, and each kind reads back as written.
TEST(Actors, KindsAndCopies) {
  // The entries must differ pairwise, because the inner loop expects equality exactly when the
  // indices match. Adding `Actor::human()` would fail, since it equals `Actor()`. The two agents
  // differ only in session and the two `web` people only in device, so both parts must count in
  // the comparison.
  const std::vector<Actor> actors = {
      Actor(), Actor::system(), Actor::human("web"), Actor::human("web", DeviceId("dev_1")),
      Actor::agent(SessionId("ses_1"), RuntimeId("claude")), Actor::agent(SessionId("ses_2"), RuntimeId("claude")),
  };
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const std::string text = json::to_text(actors[i]);
    const auto once = json::from_text<Actor>(text), twice = json::from_text<Actor>(text);
    ASSERT_TRUE(once && twice) << text;
    EXPECT_EQ(*once, actors[i]) << text;
    EXPECT_EQ(*twice, *once) << text;
    Actor copy = *once;
    const Actor moved = std::move(copy);
    EXPECT_EQ(moved, actors[i]) << text;
    // This reads `copy` after the move, which has a fixed meaning here: an agent or system actor
    // that was moved from equals `Actor()` as well, not only a person. Standard library types
    // generally promise no more than a valid, unspecified state.
    EXPECT_EQ(copy, Actor()) << "a moved-from actor is an unnamed person";
    // Six actors give 36 comparisons. Each unequal pair is met in both orders, so an `==` that is
    // not symmetric would show up, and i == j compares an actor with itself.
    for (std::size_t j = 0; j < actors.size(); ++j) EXPECT_EQ(actors[i] == actors[j], i == j) << text;
  }
  EXPECT_EQ(Actor(), Actor::human());
  EXPECT_EQ(json::to_text(Actor()), R"({"actor":"human","client":null})");
  EXPECT_TRUE(Actor::system().is_system());
  EXPECT_TRUE(Actor(ActorKind(SystemActor{})).is_system());
  EXPECT_TRUE(Actor::human("web").is_human());
  const Actor agent = Actor::agent(SessionId("ses_1"), RuntimeId("claude"));
  // get_if gives null for another kind, so this is an ASSERT: the next line dereferences the
  // pointer.
  ASSERT_NE(agent.get_if<AgentActor>(), nullptr);
  EXPECT_EQ(agent.get_if<AgentActor>()->runtime, RuntimeId("claude"));
  EXPECT_EQ(agent.get_if<HumanActor>(), nullptr);
}

TEST(Geometry, WrittenForm) {
  // The sizes and positions are floating point and are written with a fraction even when whole, so
  // `100` comes back as `100.0`; `z` is an integer and stays `3`. A rotation of zero is left out,
  // and since -0.0 == 0.0 the negative zero goes the same way.
  check_written<Geometry>({
      {"every key; integers read as floats", R"({"x":1,"y":2.5,"width":100,"height":50,"z":3})",
       R"({"x":1.0,"y":2.5,"width":100.0,"height":50.0,"z":3})"},
      {"rotation 0 is left out", R"({"x":0,"y":0,"width":1,"height":1,"z":0,"rotation":0})",
       R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0,"z":0})"},
      {"rotation -0 is left out", R"({"x":0,"y":0,"width":1,"height":1,"z":0,"rotation":-0.0})",
       R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0,"z":0})"},
      {"rotation written after z; keys in any order; unknown keys dropped",
       R"({"rotation":-12.5,"z":-4,"height":2,"width":3,"y":-1,"x":0.25,"spin":1})",
       R"({"x":0.25,"y":-1.0,"width":3.0,"height":2.0,"z":-4,"rotation":-12.5})"},
  });
  // A missing rotation reads as 0, the very value the writer leaves out, so dropping the key loses
  // nothing but the sign of a negative zero.
  const auto read = json::from_text<Geometry>(R"({"x":0,"y":0,"width":1,"height":1,"z":0})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->rotation, 0.0);
}

TEST(Geometry, Refused) {
  // A JSON value of the wrong sort gives `invalid type`, as with `1.5` for `z`, which is not
  // rounded. An integer that does not fit gives `invalid value`: 2147483648 is one above the i32
  // maximum. A repeated key is refused instead of letting the last one win.
  check_refused<Geometry>({
      {"no z", R"({"x":0,"y":0,"width":1,"height":1})", "missing field `z`"},
      {"no x", R"({"y":0,"width":1,"height":1,"z":1})", "missing field `x`"},
      {"x twice", R"({"x":0,"x":1,"y":0,"width":1,"height":1,"z":1})", "duplicate field `x`"},
      {"z with a fraction", R"({"x":0,"y":0,"width":1,"height":1,"z":1.5})",
       "invalid type: floating point `1.5`, expected i32"},
      {"z beyond i32", R"({"x":0,"y":0,"width":1,"height":1,"z":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"width as a string", R"({"x":0,"y":0,"width":"1","height":1,"z":1})",
       "invalid type: string \"1\", expected f64"},
      {"not an object", R"([1,2])", "invalid type: sequence, expected struct Geometry"},
  });
}

TEST(Actor, WrittenForm) {
  // The tag decides which other keys are wanted, yet it may stand last, so the reader cannot rely
  // on seeing it first. A person's two optional keys behave differently: a missing `client` is
  // written as null, a missing `device` is not written. A `session` beside the system tag counts
  // as an unknown key and is dropped.
  check_written<Actor>({
      {"a person with client and device", R"({"actor":"human","client":"web","device":"dev_1"})",
       R"({"actor":"human","client":"web","device":"dev_1"})"},
      {"only the tag human: client null, no device", R"({"actor":"human"})",
       R"({"actor":"human","client":null})"},
      {"client null, device kept", R"({"device":"d","client":null,"actor":"human"})",
       R"({"actor":"human","client":null,"device":"d"})"},
      {"agent with the tag last", R"({"session":"s1","runtime":"claude","actor":"agent"})",
       R"({"actor":"agent","session":"s1","runtime":"claude"})"},
      {"system drops unknown keys", R"({"actor":"system","session":"s1"})",
       R"({"actor":"system"})"},
  });
  const auto human = json::from_text<Actor>(R"({"actor":"human"})");
  ASSERT_TRUE(human.has_value());
  EXPECT_EQ(*human, Actor::human());
  EXPECT_EQ(json::to_text(Actor::agent(SessionId("s"), RuntimeId("codex"))),
            R"({"actor":"agent","session":"s","runtime":"codex"})");
}

TEST(Actor, Refused) {
  // Tags match by exact case, so `Human` is as unknown as `robot`. An actor has to be an object;
  // the list form is refused here, although op_test.cpp accepts it for whole operations.
  check_refused<Actor>({
      {"unknown tag", R"({"actor":"robot"})",
       "unknown variant `robot`, expected one of `human`, `agent`, `system`"},
      {"tag in another case", R"({"actor":"Human"})",
       "unknown variant `Human`, expected one of `human`, `agent`, `system`"},
      {"no tag", R"({"client":"web"})", "missing field `actor`"},
      {"agent without runtime", R"({"actor":"agent","session":"s"})", "missing field `runtime`"},
      {"agent with session twice", R"({"actor":"agent","session":"s","session":"t","runtime":"r"})",
       "duplicate field `session`"},
      {"a string", R"("human")", "invalid type: string \"human\", expected internally tagged enum Actor"},
      {"null", R"(null)", "invalid type: null, expected internally tagged enum Actor"},
      {"no array form", R"(["agent","s","r"])",
       "invalid type: sequence, expected internally tagged enum Actor"},
      {"session not a string", R"({"actor":"agent","session":1,"runtime":"r"})",
       "invalid type: integer `1`, expected a string"},
  });
}

TEST(Provenance, WrittenForm) {
  // A missing origin and a null one end in the same text, with the key written as null.
  // `created_at` is carried as plain text: the `t` in the last row is no date, yet it is read and
  // written back unchanged.
  check_written<Provenance>({
      {"without origin: written as null",
       R"({"actor":{"actor":"system"},"created_at":"2024-01-02T03:04:05.006Z"})", PROV},
      {"null origin", PROV, PROV},
      {"an agent with its origin, keys in any order",
       R"({"origin":"vscode","created_at":"t","actor":{"runtime":"r","actor":"agent","session":"s"},"x":[]})",
       R"({"actor":{"actor":"agent","session":"s","runtime":"r"},"created_at":"t","origin":"vscode"})"},
  });
  // Messages name the bare key without a path. The sentence about a missing `actor` is the same
  // whether a provenance lacks its actor, as here, or an actor lacks its tag, as in the Actor
  // table.
  check_refused<Provenance>({
      {"no actor", R"({"created_at":"t"})", "missing field `actor`"},
      {"no time", R"({"actor":{"actor":"system"}})", "missing field `created_at`"},
      {"time twice", R"({"actor":{"actor":"system"},"created_at":"a","created_at":"b"})",
       "duplicate field `created_at`"},
      {"time as a number", R"({"actor":{"actor":"system"},"created_at":5})",
       "invalid type: integer `5`, expected a string"},
  });
}

TEST(Placement, WrittenForm) {
  // `transient` is written even when false, while `locked` appears only when true, so two flags
  // with the same default have different forms. `canvas` and `space` are read as older names of
  // `container` and come back under the current one. The other optional keys are left out when
  // missing or null.
  check_written<Placement>({
      {"top level: transient written as false, locked left out",
       R"({"id":"plc_1","project":"prj_1","object":"obj_o","provenance":)" PROV "}",
       R"({"id":"plc_1","project":"prj_1","object":"obj_o","transient":false,"provenance":)" PROV "}"},
      {"every key",
       R"({"id":"plc_1","project":"prj_1","container":"obj_c","object":"obj_o","object_project":"prj_2",)"
       R"("geometry":{"x":1,"y":2,"width":3,"height":4,"z":5},"transient":true,"group":"obj_g","locked":true,"provenance":)" PROV "}",
       R"({"id":"plc_1","project":"prj_1","container":"obj_c","object":"obj_o","object_project":"prj_2",)"
       R"("geometry":{"x":1.0,"y":2.0,"width":3.0,"height":4.0,"z":5},"transient":true,"group":"obj_g","locked":true,"provenance":)" PROV "}"},
      {"locked false is left out",
       R"({"id":"p","project":"q","object":"o","locked":false,"transient":false,"provenance":)" PROV "}",
       R"({"id":"p","project":"q","object":"o","transient":false,"provenance":)" PROV "}"},
      {"older name canvas",
       R"({"id":"p","project":"q","canvas":"obj_c","object":"o","provenance":)" PROV "}",
       R"({"id":"p","project":"q","container":"obj_c","object":"o","transient":false,"provenance":)" PROV "}"},
      {"older name space",
       R"({"space":"obj_c","id":"p","project":"q","object":"o","provenance":)" PROV "}",
       R"({"id":"p","project":"q","container":"obj_c","object":"o","transient":false,"provenance":)" PROV "}"},
      {"null optional keys read as absent; unknown keys dropped",
       R"({"id":"p","project":"q","container":null,"object":"o","object_project":null,"geometry":null,"group":null,"seat":3,"provenance":)" PROV "}",
       R"({"id":"p","project":"q","object":"o","transient":false,"provenance":)" PROV "}"},
  });
  const auto read = json::from_text<Placement>(
      R"({"id":"p","project":"q","object":"o","provenance":)" PROV "}");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->transient);
  EXPECT_FALSE(read->locked);
  EXPECT_FALSE(read->container.has_value());
}

TEST(Placement, Refused) {
  // Older names count as the same field when duplicates are looked for, so `space` with `canvas`
  // is reported as a duplicate `container` although that word is not in the text. Errors in nested
  // records come up unchanged: a geometry without `z` fails the whole placement with the
  // geometry's own sentence.
  check_refused<Placement>({
      {"container and canvas", R"({"id":"p","project":"q","container":"a","canvas":"b","object":"o","provenance":)" PROV "}",
       "duplicate field `container`"},
      {"canvas and space", R"({"id":"p","project":"q","space":"a","canvas":"b","object":"o","provenance":)" PROV "}",
       "duplicate field `container`"},
      {"no object", R"({"id":"p","project":"q","provenance":)" PROV "}", "missing field `object`"},
      {"no provenance", R"({"id":"p","project":"q","object":"o"})", "missing field `provenance`"},
      {"no id", R"({"project":"q","object":"o","provenance":)" PROV "}", "missing field `id`"},
      {"transient not a bool", R"({"id":"p","project":"q","object":"o","transient":1,"provenance":)" PROV "}",
       "invalid type: integer `1`, expected a boolean"},
      {"geometry without z", R"({"id":"p","project":"q","object":"o","geometry":{"x":0,"y":0,"width":1,"height":1},"provenance":)" PROV "}",
       "missing field `z`"},
      {"a list", R"([])", "invalid type: sequence, expected struct Placement"},
  });
}

TEST(Project, WrittenForm) {
  // Attributes of a drawn element are sorted by key, upper case before lower case: `r`, `cx`, `Z`
  // come back as `Z`, `cx`, `r`. The elements keep their order, `circle` before `g`. Empty `attrs`
  // are written as `{}`, whereas a missing name, path, repo or mark leaves no key.
  check_written<Project>({
      {"only the id", R"({"id":"prj_1"})", R"({"id":"prj_1"})"},
      {"null keys read as absent", R"({"id":"prj_1","name":null,"mark":null})", R"({"id":"prj_1"})"},
      {"built badge without node; keys in order",
       R"({"mark":{"glyph":"A","type":"built","gradient":"sunset"},"repo":"r","path":"/p","name":"N","id":"prj_1"})",
       R"({"id":"prj_1","name":"N","path":"/p","repo":"r","mark":{"type":"built","gradient":"sunset","glyph":"A"}})"},
      {"built badge with a drawing; attributes in ascending key order; unknown keys dropped",
       R"({"id":"p","mark":{"type":"built","gradient":"g","glyph":"B","shade":1,"node":[{"tag":"circle","attrs":{"r":"4","cx":"2","Z":"z"},"id":"x"},{"tag":"g","attrs":{}}]}})",
       R"({"id":"p","mark":{"type":"built","gradient":"g","glyph":"B","node":[{"tag":"circle","attrs":{"Z":"z","cx":"2","r":"4"}},{"tag":"g","attrs":{}}]}})"},
      {"image badge",
       R"({"id":"p","mark":{"type":"image","blob":{"hash":"h","media_type":"image/png","size":12,"x":1}}})",
       R"({"id":"p","mark":{"type":"image","blob":{"hash":"h","media_type":"image/png","size":12}}})"},
  });
  // A badge that has only `gradient` and `glyph` is not guessed to be built; the tag is required.
  // `attrs` is required on an element too, so one without attributes must say `{}`. With two
  // choices the message joins them by `or`, with three, as for actors, it says `one of`.
  check_refused<Project>({
      {"no id", R"({"name":"N"})", "missing field `id`"},
      {"unknown badge", R"({"id":"p","mark":{"type":"emoji"}})",
       "unknown variant `emoji`, expected `built` or `image`"},
      {"badge without tag", R"({"id":"p","mark":{"gradient":"g","glyph":"A"}})", "missing field `type`"},
      {"built badge without glyph", R"({"id":"p","mark":{"type":"built","gradient":"g"}})",
       "missing field `glyph`"},
      {"image badge without blob", R"({"id":"p","mark":{"type":"image"}})", "missing field `blob`"},
      {"badge in array form", R"({"id":"p","mark":["built","g","A"]})",
       "invalid type: sequence, expected internally tagged enum ProjectMark"},
      {"badge as a string", R"({"id":"p","mark":"built"})",
       "invalid type: string \"built\", expected internally tagged enum ProjectMark"},
      {"element without attrs", R"({"id":"p","mark":{"type":"built","gradient":"g","glyph":"A","node":[{"tag":"g"}]}})",
       "missing field `attrs`"},
      {"attribute not a string", R"({"id":"p","mark":{"type":"built","gradient":"g","glyph":"A","node":[{"tag":"g","attrs":{"a":1}}]}})",
       "invalid type: integer `1`, expected a string"},
      {"name twice", R"({"id":"p","name":"a","name":"b"})", "duplicate field `name`"},
  });
}

TEST(ProjectMachine, WrittenForm) {
  // A missing `repository` leaves no null behind. The second row gives the four keys in reverse
  // and expects them in the fixed order.
  check_written<ProjectMachine>({
      {"without repository", R"({"id":"mch_1","name":"laptop","folder":"/src","x":1})",
       R"({"id":"mch_1","name":"laptop","folder":"/src"})"},
      {"with repository", R"({"repository":"git@h:r","folder":"/src","name":"laptop","id":"mch_host"})",
       R"({"id":"mch_host","name":"laptop","folder":"/src","repository":"git@h:r"})"},
  });
  check_refused<ProjectMachine>({
      {"no folder", R"({"id":"m","name":"n"})", "missing field `folder`"},
      {"no id", R"({"name":"n","folder":"f"})", "missing field `id`"},
      {"folder twice", R"({"id":"m","name":"n","folder":"f","folder":"g"})", "duplicate field `folder`"},
  });
}

TEST(AgentBinding, WrittenForm) {
  // Here `canvas` is the current name and is written as such, unlike in a placement, where it is
  // an older word for `container`. In the second row the literal resumes after PROV with a comma,
  // because PROV ends at its own closing brace.
  check_written<AgentBinding>({
      {"without session and directory",
       R"({"id":"b1","project":"prj_1","canvas":"obj_c","provenance":)" PROV "}",
       R"({"id":"b1","project":"prj_1","canvas":"obj_c","provenance":)" PROV "}"},
      {"with both, null-free",
       R"({"provenance":)" PROV R"(,"directory":"/w","session":"s1","canvas":"obj_c","project":"prj_1","id":"b1","y":0})",
       R"({"id":"b1","project":"prj_1","canvas":"obj_c","session":"s1","directory":"/w","provenance":)" PROV "}"},
  });
  check_refused<AgentBinding>({
      {"no canvas", R"({"id":"b","project":"p","provenance":)" PROV "}", "missing field `canvas`"},
      {"no id", R"({"project":"p","canvas":"c","provenance":)" PROV "}", "missing field `id`"},
      {"no project", R"({"id":"b","canvas":"c","provenance":)" PROV "}", "missing field `project`"},
      {"no provenance", R"({"id":"b","project":"p","canvas":"c"})", "missing field `provenance`"},
      {"session twice", R"({"id":"b","project":"p","canvas":"c","session":"s","session":"t","provenance":)" PROV "}",
       "duplicate field `session`"},
  });
}

// Holds two members and no brace, so a row must open the object with `"{"` itself. `id` and
// `project` come first in the written form, which lets the macro serve in expected texts too.
#define OBJ_HEAD R"("id":"obj_1","project":"prj_1")"

TEST(WorkspaceObject, WrittenForm) {
  // 4294967295 is the largest u32 and must survive exactly. `kind` and the content's `type` are
  // independent, so code must not derive one from the other. A null `fill` is dropped, while the
  // null `language` inside the code content is kept.
  check_written<WorkspaceObject>({
      {"without paper",
       "{" OBJ_HEAD R"(,"kind":"code","label":"main","content":{"type":"code","text":"x","language":null},"provenance":)" PROV
       R"(,"version":1,"updated_at":"2024-01-02T03:04:05.006Z"})",
       "{" OBJ_HEAD R"(,"kind":"code","label":"main","content":{"type":"code","text":"x","language":null},"provenance":)" PROV
       R"(,"version":1,"updated_at":"2024-01-02T03:04:05.006Z"})"},
      {"with paper, keys in any order, unknown keys dropped",
       R"({"updated_at":"t","version":4294967295,"fill":"light_yellow","content":{"type":"group"},"label":"",)"
       R"("kind":"group","project":"prj_1","id":"obj_1","provenance":)" PROV R"(,"seat":1})",
       "{" OBJ_HEAD R"(,"kind":"group","label":"","content":{"type":"group"},"fill":"light_yellow","provenance":)" PROV
       R"(,"version":4294967295,"updated_at":"t"})"},
      {"a kind that disagrees with the content reads unchanged",
       "{" OBJ_HEAD R"(,"kind":"canvas","label":"L","content":{"type":"group"},"fill":null,"provenance":)" PROV
       R"(,"version":2,"updated_at":"t"})",
       "{" OBJ_HEAD R"(,"kind":"canvas","label":"L","content":{"type":"group"},"provenance":)" PROV
       R"(,"version":2,"updated_at":"t"})"},
  });
}

TEST(WorkspaceObject, Refused) {
  // `version` is tested just outside both ends: 4294967296 is one above the u32 maximum and -1 one
  // below zero. Neither is wrapped around; -1 would otherwise become 4294967295, which the table
  // above accepts as a real version. Content without `type` fails with a sentence that does not
  // mention `content`.
  check_refused<WorkspaceObject>({
      {"no content", "{" OBJ_HEAD R"(,"kind":"group","label":"L","provenance":)" PROV R"(,"version":1,"updated_at":"t"})",
       "missing field `content`"},
      {"no label", "{" OBJ_HEAD R"(,"kind":"group","content":{"type":"group"},"provenance":)" PROV R"(,"version":1,"updated_at":"t"})",
       "missing field `label`"},
      {"no version", "{" OBJ_HEAD R"(,"kind":"group","label":"L","content":{"type":"group"},"provenance":)" PROV R"(,"updated_at":"t"})",
       "missing field `version`"},
      {"version beyond u32", "{" OBJ_HEAD R"(,"kind":"group","label":"L","content":{"type":"group"},"provenance":)" PROV
       R"(,"version":4294967296,"updated_at":"t"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative version", "{" OBJ_HEAD R"(,"kind":"group","label":"L","content":{"type":"group"},"provenance":)" PROV
       R"(,"version":-1,"updated_at":"t"})",
       "invalid value: integer `-1`, expected u32"},
      {"label twice", "{" OBJ_HEAD R"(,"kind":"group","label":"L","label":"M","content":{"type":"group"},"provenance":)" PROV
       R"(,"version":1,"updated_at":"t"})",
       "duplicate field `label`"},
      {"content without its tag", "{" OBJ_HEAD R"(,"kind":"x","label":"L","content":{"text":"x"},"provenance":)" PROV
       R"(,"version":1,"updated_at":"t"})",
       "missing field `type`"},
      {"a number", "7", "invalid type: integer `7`, expected struct WorkspaceObject"},
  });
}

}  // namespace
}  // namespace corvane::protocol
