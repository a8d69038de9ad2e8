/*
 * Checks which workspace operations count as quiet, how a canvas or object leads back to the
 * session that asked for it, and when a host has no transcript link to give. The asker checks
 * write a log with a Writer in a scratch directory, let its block end, then open a Store on the
 * same directory, so the answers come from state read back from what was written. Nothing is
 * shared between the tests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/host_core/host.hpp"
#include "host_fixture.hpp"
#include "host_support.hpp"

namespace corvane::host_core {
namespace host_ops_test {

using namespace protocol;
using Op = WorkspaceOp;
using testing::canvas;
using testing::open_store;
using testing::ScratchDir;
using testing::StillMachine;
using testing::Writer;

// Builds one operation per index, in order. Each is made from no arguments, so an alternative
// without a default constructor stops the test from compiling.
template <std::size_t... I>
std::vector<WorkspaceOp> one_of_each(std::index_sequence<I...>) {
  return {WorkspaceOp(std::in_place_index<I>)...};
}

TEST(QuietSet, SeventeenOperationsByTheirTags) {
  const std::set<std::string> quiet = {
      "move_placement", "pin_placement",   "move_seat",         "move_project",    "dismiss_suggestion",
      "plug_machine",   "unplug_machine",  "deliver_annotation", "set_mini_app_state", "bind_agent",
      "attach_session", "detach_session",  "end_binding",       "set_project_context", "set_project_mark",
      "set_project_name", "set_canvas_emoji"};
  const auto ops = one_of_each(std::make_index_sequence<std::variant_size_v<WorkspaceOpVariant>>{});
  // An operation added to the variant fails here first, which makes whoever adds it decide whether
  // it is quiet.
  ASSERT_EQ(ops.size(), 39u);
  std::size_t counted = 0;
  for (const WorkspaceOp& op : ops) {
    const std::string tag = json::to_value(op).as_object().find("op")->as_string();
    EXPECT_EQ(is_quiet(op), quiet.contains(tag)) << tag;
    counted += is_quiet(op);
  }
  // The loop alone would miss a listed name that belongs to no operation. The list has 17 names,
  // so 17 quiet operations means each name was matched.
  EXPECT_EQ(counted, 17u);
}

TEST(Askers, TheAskingSessionsBindingElseTheCanvasOnlyOne) {
  ScratchDir dir;
  {
    Writer writer(dir.path(), "prj_a");
    writer.write(Actor::human("web"), {canvas("obj_two"), canvas("obj_one"), canvas("obj_none")});
    writer.write(Actor::agent(SessionId("s1"), RuntimeId("codex")),
                 {Op::BindAgent{.id = BindingId("b1"), .canvas = ObjectId("obj_two"), .session = SessionId("s1")},
                  Op::BindAgent{.id = BindingId("b2"), .canvas = ObjectId("obj_two"), .session = SessionId("s2")},
                  Op::BindAgent{.id = BindingId("b3"), .canvas = ObjectId("obj_one"), .session = SessionId("s3")}});
  }
  Store store = open_store(dir.path(), "prj_a");
  struct Case {
    const char* canvas;
    std::optional<SessionId> asking;
    std::optional<BindingId> binding;
  };
  // On obj_two, s2 finds its own binding b2, while s9 or nobody gets none because two bindings
  // compete. On obj_one the single binding b3 answers for whoever asks, even s9, which is not
  // bound there. A canvas without bindings has no answer even for s1, which is bound elsewhere.
  const std::vector<Case> cases = {
      {"obj_two", SessionId("s2"), BindingId("b2")},
      {"obj_two", SessionId("s9"), std::nullopt},
      {"obj_two", std::nullopt, std::nullopt},
      {"obj_one", SessionId("s9"), BindingId("b3")},
      {"obj_one", std::nullopt, BindingId("b3")},
      {"obj_none", SessionId("s1"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::asker_binding_on(store.state(), ObjectId(c.canvas), c.asking), c.binding)
        << c.canvas << " asked by " << (c.asking ? c.asking->text().str() : "nobody");
  }

  EXPECT_EQ(host::asker_of(store.state().objects, ObjectId("obj_one")), std::nullopt) << "a person's object";
  EXPECT_EQ(host::asker_of(store.state().objects, ObjectId("obj_missing")), std::nullopt);
  {
    Writer writer(dir.path(), "prj_b");
    // The asker comes from the actor who wrote the object: an agent's session is returned here,
    // while the objects a person wrote above give none.
    writer.write(Actor::agent(SessionId("s7"), RuntimeId("codex")), {canvas("obj_asked")});
  }
  EXPECT_EQ(host::asker_of(open_store(dir.path(), "prj_b").state().objects, ObjectId("obj_asked")), SessionId("s7"));
}

TEST(Host, TranscriptLinkOfAnUnlinkedSessionOrUnservedProjectIsNone) {
  ScratchDir dir;
  std::vector<Store> stores;
  stores.push_back(open_store(dir.path(), "prj_a"));
  Host host(std::move(stores), SessionLedger{}, LogId("log_x"), std::make_shared<StillMachine>());
  // The project is served but the session was never linked; the next call fails one step earlier,
  // on the project. Both give an empty answer, not an error.
  EXPECT_EQ(host.transcript_link(ProjectId("prj_a"), SessionId("s1")), std::nullopt);
  EXPECT_EQ(host.transcript_link(ProjectId("prj_zz"), SessionId("s1")), std::nullopt);
}

}  // namespace host_ops_test
}  // namespace corvane::host_core
