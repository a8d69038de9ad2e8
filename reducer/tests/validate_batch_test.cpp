// Whole-batch validation: states before and after a batch put together by
// hand, with the delta the batch would have reported.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/reducer/state.hpp"
#include "test_scene.hpp"

namespace corvane::reducer {
namespace validate_batch_test {

using namespace protocol;
using namespace test_scene;

// A project with a board canvas and a shelf folder at the top level, a card
// and a stroke on the board, and a nested canvas inside the shelf.
Scene project() {
  // Rows lean on facts of this layout. obj_nest and obj_shelf have one placement apiece, so
  // removing plc_nest or plc_shelf leaves the object with none. plc_card and plc_other stand in
  // different canvases, which the group rows need. obj_app has no placement, so erasing it leaves
  // no placement behind. A second placement added here could quietly change what several rows
  // prove.
  Scene scene;
  scene.object("obj_board", CanvasContent{}, "Board")
      .object("obj_shelf", FolderContent{}, "Shelf")
      .object("obj_nest", CanvasContent{}, "Nest")
      .object("obj_card", TextContent::markdown("card"), "Card")
      .object("obj_other", TextContent::markdown("other"), "Other")
      .object("obj_app", MiniAppContent{})
      .place("plc_board", "obj_board", std::nullopt)
      .place("plc_shelf", "obj_shelf", std::nullopt)
      .place("plc_nest", "obj_nest", "obj_shelf")
      .place("plc_card", "obj_card", "obj_board", at(0, 0))
      .place("plc_other", "obj_other", "obj_nest", at(0, 0));
  return scene;
}

// The lookup is dereferenced without a check, so the id must be in the scene at that moment. Rows
// that place and then remove call this before the removal, and rows that edit a placement call it
// after the edit, so the delta carries the final record.
const Placement& placed(const Scene& scene, const char* id) { return *scene.state.placements.get(PlacementId(id)); }
// Has the same precondition as placed: the object must still be in the state. Called after an
// update, it puts the changed record in the delta, not the old one.
const WorkspaceObject& object_of(const Scene& scene, const char* id) { return *scene.state.object(ObjectId(id)); }

// Rows are filled by position, so the order of the fields matters. The two fields with defaults
// come last, which lets a plain row stop after the expected sentence.
struct Case {
  // Added to the failure output, since one loop runs a whole table and the line number alone would
  // not tell the rows apart.
  const char* name;
  // Turns the project into the state after the batch and fills the delta.
  std::function<void(Scene& after, WorkspaceDelta& delta)> batch;
  std::string expected;  // the error's sentence; empty when the batch passes
  // Changes the project before the batch begins. It runs before the state is copied, so its effect
  // is in both states and does not count as the batch's doing.
  std::function<void(Scene& before)> earlier = [](Scene&) {};
  // Fresh unless a row says otherwise. The text reference rows use giving_back to show which
  // checks are relaxed when earlier content is restored.
  BatchOrigin origin = BatchOrigin::fresh;
};

// Runs each row on its own pair of states: build the project, apply the row's earlier change,
// copy, let the batch change the copy and fill the delta, then validate the copy against the
// untouched original. Nothing here compares the delta with the two states, so a row has to keep
// them in step itself, or leave them apart on purpose.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Scene before = project();
    // Must come before the copy below. Run after it, the change would be in the before state alone
    // and would look like something the batch had undone.
    c.earlier(before);
    Scene after = before;
    WorkspaceDelta delta;
    // Gets the after state alone, so the before state stays as the validator needs it for
    // comparison.
    c.batch(after, delta);
    // The after state does the checking and takes the before state as an argument; swapping the
    // two would judge the batch backwards.
    const Checked checked = after.state.validate_batch(delta, before.state, c.origin);
    // Success is turned into an empty string, so one comparison covers passing and refused rows.
    // EXPECT keeps the loop going after a mismatch, and the remaining rows still report.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.expected) << c.name;
  }
}

// A canvas or folder that loses its last placement must either gain another in the same batch or
// be recorded as departed. The rows show that the end result counts, not the single removal.
TEST(ValidateBatch, CanvasesKeepAnAppearance) {
  check({
      {"removing the last placement of a canvas",
       [](Scene& s, WorkspaceDelta& d) {
         // State and delta are changed together. The refusal names obj_nest, while the delta gives
         // just plc_nest, so the validator has to find the object behind a removed placement.
         s.state.placements.remove(PlacementId("plc_nest"));
         d.removed_placements.push_back(PlacementId("plc_nest"));
       },
       "containment invariant violated: canvas obj_nest would be left with no placement; end its appearance "
       "rather than removing the last one"},
      {"removing the last placement of a folder",
       [](Scene& s, WorkspaceDelta& d) {
         // The same rule for a folder; the sentence changes its kind word to match. plc_nest still
         // stands inside the shelf, yet the missing placement of the shelf is what gets reported.
         s.state.placements.remove(PlacementId("plc_shelf"));
         d.removed_placements.push_back(PlacementId("plc_shelf"));
       },
       "containment invariant violated: folder obj_shelf would be left with no placement; end its appearance "
       "rather than removing the last one"},
      {"removing it and placing it elsewhere in the same batch",
       [](Scene& s, WorkspaceDelta& d) {
         s.state.placements.remove(PlacementId("plc_nest"));
         d.removed_placements.push_back(PlacementId("plc_nest"));
         // The new placement has another id but the same object. After the batch obj_nest has one
         // appearance again, so the removal of plc_nest is accepted.
         s.place("plc_nest2", "obj_nest", "obj_board", at(1, 1));
         d.placements.push_back(placed(s, "plc_nest2"));
       },
       ""},
      {"a canvas whose appearance ended keeps its departed subtree",
       [](Scene& s, WorkspaceDelta& d) {
         // An entry under the canvas's id marks its appearance as ended. The list is empty here
         // and the batch still passes, so the entry's presence is enough to lift the
         // last-placement rule.
         s.state.departed.set(ObjectId("obj_nest"), persistent::Vector<Placement>{});
         s.state.placements.remove(PlacementId("plc_nest"));
         d.removed_placements.push_back(PlacementId("plc_nest"));
       },
       ""},
      {"a placement placed and removed by the batch names its object through the delta",
       [](Scene& s, WorkspaceDelta& d) {
         // obj_loose has no placement before the batch, and plc_tmp is gone again after it.
         // Neither state can say which object plc_tmp showed; the record in the delta is the one
         // place left to learn it.
         s.place("plc_tmp", "obj_loose", "obj_board", at(2, 2));
         // Has to be read before the next line removes the placement, because placed dereferences
         // the lookup.
         d.placements.push_back(placed(s, "plc_tmp"));
         s.state.placements.remove(PlacementId("plc_tmp"));
         d.removed_placements.push_back(PlacementId("plc_tmp"));
       },
       "containment invariant violated: canvas obj_loose would be left with no placement; end its appearance "
       "rather than removing the last one",
       [](Scene& s) { s.object("obj_loose", CanvasContent{}); }},
  });
}

// Top level and folders are lists: they take canvases and folders, without geometry. A canvas is a
// surface: its placements need geometry and may not be folders. Most rows break one of these rules
// and keep the others, so the sentence can come from one check.
TEST(ValidateBatch, PlacementsStandWhereTheyMay) {
  check({
      {"geometry in a folder",
       [](Scene& s, WorkspaceDelta& d) {
         // Edits a placement that stood correctly before. A changed placement listed in the delta
         // is held to the same rules as a new one.
         s.state.placements.update(PlacementId("plc_nest"), [](Placement& p) { p.geometry = at(1, 1); });
         d.placements.push_back(placed(s, "plc_nest"));
       },
       "containment invariant violated: plc_nest carries geometry in folder obj_shelf, which is a list and not a "
       "surface"},
      {"a card in a folder",
       [](Scene& s, WorkspaceDelta& d) {
         // Left without geometry, as a folder demands, so the kind of object is the sole thing
         // wrong with it.
         s.place("plc_x", "obj_card", "obj_shelf");
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x stands obj_card in folder obj_shelf, which holds canvases and "
       "folders and nothing else"},
      {"a card at the top level",
       [](Scene& s, WorkspaceDelta& d) {
         // No container means the top level. The rule is the folder's, but the sentence names the
         // place differently because there is no container id to give.
         s.place("plc_x", "obj_card", std::nullopt);
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x stands obj_card at the project's top level, which holds canvases "
       "and folders and nothing else"},
      {"a canvas with geometry at the top level",
       [](Scene& s, WorkspaceDelta& d) {
         // A canvas may stand at the top level, and obj_nest may have a second placement, so the
         // geometry is what gets refused.
         s.place("plc_x", "obj_nest", std::nullopt, at(0, 0));
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x carries geometry at the project's top level, which is a list and "
       "not a surface"},
      {"a card whose container is a text card",
       [](Scene& s, WorkspaceDelta& d) {
         // obj_card exists but is a text. The check looks at the kind of the container, not merely
         // at whether its id is known.
         s.place("plc_x", "obj_other", "obj_card", at(0, 0));
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x names obj_card as its container, which is neither a canvas nor a "
       "folder"},
      {"a folder on a canvas",
       [](Scene& s, WorkspaceDelta& d) {
         // Geometry is given, as a canvas requires, so that the refusal is about the folder and
         // not about a missing position.
         s.place("plc_x", "obj_shelf", "obj_board", at(0, 0));
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x stands folder obj_shelf in canvas obj_board; a folder never stands "
       "inside a canvas"},
      {"a card on a canvas without geometry",
       [](Scene& s, WorkspaceDelta& d) {
         // The opposite of geometry in a list: on a surface a placement without a position is
         // refused.
         s.place("plc_x", "obj_other", "obj_board");
         d.placements.push_back(placed(s, "plc_x"));
       },
       "containment invariant violated: plc_x stands in canvas obj_board with no geometry; an appearance on a "
       "surface has a position"},
      {"a placement the batch also removed is not checked",
       [](Scene& s, WorkspaceDelta& d) {
         // The same placement that the row above refuses. It passes here because its id is also
         // among the removed ones, so placements that did not outlive the batch are left out of
         // the seat checks.
         s.place("plc_x", "obj_other", "obj_board");
         d.placements.push_back(placed(s, "plc_x"));
         s.state.placements.remove(PlacementId("plc_x"));
         d.removed_placements.push_back(PlacementId("plc_x"));
       },
       ""},
  });

  // Another project's object stands like a canvas: without geometry in a
  // list, with geometry on a surface.
  auto foreign = [](const char* id, std::optional<const char*> container, std::optional<Geometry> geometry) {
    // Everything is captured by copy because the returned function runs after foreign has
    // returned. The captured char pointers come from string literals, which live as long as the
    // program.
    return [=](Scene& s, WorkspaceDelta& d) {
      // obj_far is not an object of this project, so its kind cannot be read here. The expected
      // results depend on the container and the geometry alone.
      s.place(id, "obj_far", container, geometry);
      // Naming another project for the object is what makes the placement foreign; the placement
      // itself still belongs to this project. It must be set before the record goes into the delta
      // on the next line.
      s.state.placements.update(PlacementId(id), [](Placement& p) { p.object_project = ProjectId("prj_far"); });
      d.placements.push_back(placed(s, id));
    };
  };
  // Three rows pass: top level and folder without geometry, canvas with it. The last two swap the
  // geometry and get the very sentences a local canvas would get.
  check({
      {"foreign at the top level", foreign("plc_f", std::nullopt, std::nullopt), ""},
      {"foreign in a folder", foreign("plc_f", "obj_shelf", std::nullopt), ""},
      {"foreign on a canvas", foreign("plc_f", "obj_board", at(0, 0)), ""},
      {"foreign with geometry in a folder", foreign("plc_f", "obj_shelf", at(0, 0)),
       "containment invariant violated: plc_f carries geometry in folder obj_shelf, which is a list and not a "
       "surface"},
      {"foreign on a canvas without geometry", foreign("plc_f", "obj_board", std::nullopt),
       "containment invariant violated: plc_f stands in canvas obj_board with no geometry; an appearance on a "
       "surface has a position"},
  });
}

// Members must share one container, number at least two, and name an object that really is a
// group. The rows also show that a changed member is enough to have its group checked.
TEST(ValidateBatch, GroupsStandInOneContainer) {
  check({
      {"members in two containers name the first member and the first that differs",
       [](Scene& s, WorkspaceDelta& d) {
         // Puts a second appearance of obj_card in the nested canvas. With plc_card on the board
         // and both plc_other and plc_card2 in the nest, plc_other is the first to differ from
         // plc_card, and so it is the one named.
         s.place("plc_card2", "obj_card", "obj_nest", at(5, 5));
         s.group("obj_g", {"plc_card", "plc_other", "plc_card2"});
         d.objects.push_back(object_of(s, "obj_g"));
         for (const char* id : {"plc_card", "plc_other", "plc_card2"}) d.placements.push_back(placed(s, id));
       },
       "obj_g is a group: plc_card stands in canvas obj_board and plc_other in canvas obj_nest; a group's members "
       "stand in one container"},
      {"members in one container",
       [](Scene& s, WorkspaceDelta& d) {
         s.place("plc_card2", "obj_card", "obj_board", at(5, 5));
         s.group("obj_g", {"plc_card", "plc_card2"});
         // The passing counterpart of the row above: both members stand on the board.
         d.placements.push_back(placed(s, "plc_card"));
       },
       ""},
      {"a group left with one member",
       [](Scene& s, WorkspaceDelta& d) {
         // The delta lists plc_card and not the group object, yet the refusal is about obj_g. The
         // group is reached through the member that points at it, and one pointing placement is
         // below the minimum of two.
         s.group("obj_g", {"plc_card"});
         d.placements.push_back(placed(s, "plc_card"));
       },
       "obj_g is a group: a group unites two or more appearances, and 1 points at this one"},
      {"placements naming a group that is gone",
       [](Scene& s, WorkspaceDelta& d) {
         // Two placements point at the missing group, so the number of members is not the trouble.
         // The sentence names plc_card, the first of the two in the delta.
         s.place("plc_card2", "obj_card", "obj_board", at(5, 5));
         for (const char* id : {"plc_card", "plc_card2"}) {
           s.state.placements.update(PlacementId(id), [](Placement& p) { p.group = ObjectId("obj_gone"); });
           d.placements.push_back(placed(s, id));
         }
       },
       "containment invariant violated: plc_card names obj_gone as its group, which is not a group of this "
       "project"},
      {"a placement naming a card as its group",
       [](Scene& s, WorkspaceDelta& d) {
         // obj_other exists but is a text, and the sentence is the same as for a missing group:
         // the id has to resolve to a group, not just to an object.
         s.state.placements.update(PlacementId("plc_card"), [](Placement& p) { p.group = ObjectId("obj_other"); });
         d.placements.push_back(placed(s, "plc_card"));
       },
       "containment invariant violated: plc_card names obj_other as its group, which is not a group of this "
       "project"},
  });
}

TEST(ValidateBatch, ObjectsPlacementsAndBindingsBelongToTheProject) {
  check({
      {"an object of another project",
       [](Scene& s, WorkspaceDelta& d) {
         // The record stays in this store under its old id and only its project changes, so
         // ownership is the one thing that differs from the accepted state.
         s.state.objects.update(ObjectId("obj_card"), [](WorkspaceObject& o) { o.project = ProjectId("prj_far"); });
         d.objects.push_back(object_of(s, "obj_card"));
       },
       "containment invariant violated: object obj_card belongs to project prj_far, and this store serves prj_here"},
      {"a card in the global scope",
       [](Scene& s, WorkspaceDelta& d) {
         // The global scope is not treated as a foreign project: the refusal is about the object's
         // kind, and the template in the next row passes with the same project.
         s.state.objects.update(ObjectId("obj_card"), [](WorkspaceObject& o) { o.project = global_project(); });
         d.objects.push_back(object_of(s, "obj_card"));
       },
       "containment invariant violated: object obj_card is a text in the global scope, which holds component "
       "templates and nothing else"},
      {"a template in the global scope",
       [](Scene& s, WorkspaceDelta& d) {
         s.object("obj_tpl", ComponentTemplateContent{.name = "t"});
         s.state.objects.update(ObjectId("obj_tpl"), [](WorkspaceObject& o) { o.project = global_project(); });
         d.objects.push_back(object_of(s, "obj_tpl"));
       },
       ""},
      {"a placement of another project",
       [](Scene& s, WorkspaceDelta& d) {
         // This is the project of the placement itself. The foreign placements in the test above
         // change object_project instead, and those are allowed.
         s.state.placements.update(PlacementId("plc_card"), [](Placement& p) { p.project = ProjectId("prj_far"); });
         d.placements.push_back(placed(s, "plc_card"));
       },
       "containment invariant violated: placement plc_card belongs to project prj_far, and this store serves "
       "prj_here"},
      {"a relation whose end is gone",
       [](Scene& s, WorkspaceDelta& d) {
         // The from end exists and the to end does not. The refusal is the plain missing-object
         // sentence, without the containment wording of the rows around it.
         s.object("obj_rel", RelationContent{.from = ObjectId("obj_card"), .to = ObjectId("obj_gone")});
         d.objects.push_back(object_of(s, "obj_rel"));
       },
       "no such object: obj_gone"},
      {"a relation to another project's object",
       [](Scene& s, WorkspaceDelta& d) {
         // The same missing id as in the row above, but now with another project named for that
         // end. It passes, since an end elsewhere is not looked up in this state.
         s.object("obj_rel", RelationContent{.from = ObjectId("obj_card"), .to = ObjectId("obj_gone"),
                                             .to_project = ProjectId("prj_far")});
         d.objects.push_back(object_of(s, "obj_rel"));
       },
       ""},
      {"a binding of another project",
       [](Scene& s, WorkspaceDelta& d) {
         s.bind("bnd_1", "obj_board", "ses_1");
         // Changed after bind has made the record and before it is copied into the delta, so state
         // and delta agree on the foreign project.
         s.state.bindings.update(BindingId("bnd_1"), [](AgentBinding& b) { b.project = ProjectId("prj_far"); });
         d.bindings.push_back(*s.state.bindings.find(BindingId("bnd_1")));
       },
       "containment invariant violated: binding bnd_1 belongs to project prj_far, and this store serves prj_here"},
      {"a binding of a card",
       [](Scene& s, WorkspaceDelta& d) {
         // The project is right this time; the binding's target is a text, and a binding must name
         // a canvas.
         s.bind("bnd_1", "obj_card", "ses_1");
         d.bindings.push_back(*s.state.bindings.find(BindingId("bnd_1")));
       },
       "containment invariant violated: binding bnd_1 names obj_card, which is not a canvas in prj_here"},
  });
}

// What a reference may name depends on three things: the target's kind, whether the card already
// held the reference before the batch, and whether the batch is fresh or gives earlier content
// back.
TEST(ValidateBatch, TextReferences) {
  auto referring = [](const char* target) {
    // Builds a document of one block with one id. The numbers must match, or the document check
    // would refuse it for its block addresses and the reference rule would go untested.
    richtext::Document doc;
    doc.content.push_back(richtext::ObjectReference{target});
    doc.block_ids = {"r1"};
    return TextContent{.doc = std::move(doc)};
  };
  // Makes a batch that replaces the content of obj_card and reports it. The content is captured by
  // value because the batch runs after rewrite has returned.
  auto rewrite = [](TextContent content) {
    return [content](Scene& s, WorkspaceDelta& d) {
      s.state.objects.update(ObjectId("obj_card"), [&](WorkspaceObject& o) { o.content = content; });
      d.objects.push_back(object_of(s, "obj_card"));
    };
  };
  // Puts the same reference into the before state. Used as a row's earlier step, it makes the
  // reference one the card already held rather than one the batch adds.
  auto referring_before = [referring](const char* target) {
    return [referring, target](Scene& s) {
      s.state.objects.update(ObjectId("obj_card"), [&](WorkspaceObject& o) { o.content = referring(target); });
    };
  };
  const std::string missing =
      "document edit refused: reference obj_gone must name an existing component, mini app or canvas";
  // In a fresh batch a reference to a missing object passes if the card held it before, while one
  // to a text card is refused even then. With giving_back both pass without having been held. The
  // document check is not relaxed: one paragraph with the two ids a and b is refused under either
  // origin.
  check({
      {"a reference to a canvas", rewrite(referring("obj_board")), ""},
      {"a reference to a mini app", rewrite(referring("obj_app")), ""},
      {"a reference to a text card", rewrite(referring("obj_other")),
       "document edit refused: reference obj_other must name an existing component, mini app or canvas"},
      {"a reference to a text card the card held before", rewrite(referring("obj_other")),
       "document edit refused: reference obj_other must name an existing component, mini app or canvas",
       referring_before("obj_other")},
      {"a reference to a missing object added by the batch", rewrite(referring("obj_gone")), missing},
      {"a reference to a missing object the card held before", rewrite(referring("obj_gone")), "",
       referring_before("obj_gone")},
      // An undo, a redo or a turn's revert puts a reference back as the card
      // held it, to whatever it names now; the document must still hold.
      {"a reference to a missing object given back", rewrite(referring("obj_gone")), "", [](Scene&) {},
       BatchOrigin::giving_back},
      {"a reference to a text card given back", rewrite(referring("obj_other")), "", [](Scene&) {},
       BatchOrigin::giving_back},
      {"a document the document check refuses, given back",
       rewrite(TextContent{.doc = richtext::Document{.content = {richtext::Paragraph{}}, .block_ids = {"a", "b"}}}),
       "document edit refused: document block addresses must be nonempty, unique and match its blocks",
       [](Scene&) {}, BatchOrigin::giving_back},
      {"a document the document check refuses",
       rewrite(TextContent{.doc = richtext::Document{.content = {richtext::Paragraph{}}, .block_ids = {"a", "b"}}}),
       "document edit refused: document block addresses must be nonempty, unique and match its blocks"},
  });
}

// Counts bindings for each pair of canvas and session. Bindings without a session are not counted
// as sharing one.
TEST(ValidateBatch, ASessionFillsOneBindingPerCanvas) {
  auto bind_two = [](std::optional<const char*> first, std::optional<const char*> second) {
    return [=](Scene& s, WorkspaceDelta& d) {
      // Both bindings go into the state, but the next line reports just bnd_2. The expected count
      // of 2 therefore has to come from the state and not from the delta.
      s.bind("bnd_1", "obj_board", first).bind("bnd_2", "obj_board", second);
      d.bindings.push_back(*s.state.bindings.find(BindingId("bnd_2")));
    };
  };
  check({
      {"two bindings filled by one session", bind_two("ses_1", "ses_1"),
       "binding invariant violated: canvas obj_board has 2 live bindings filled by ses_1; a session fills at most "
       "one binding per canvas"},
      {"two bindings without sessions", bind_two(std::nullopt, std::nullopt), ""},
      {"two bindings of two sessions", bind_two("ses_1", "ses_2"), ""},
      {"an old binding left on a card once a binding changes",
       [](Scene& s, WorkspaceDelta& d) {
         // Written straight into the state and left out of the delta, so the row stands for an old
         // binding that the batch did not touch.
         s.state.bindings.set(BindingId("bnd_0"), AgentBinding{.id = BindingId("bnd_0"), .project = kProject,
                                                               .canvas = ObjectId("obj_card")});
         // bnd_9 was not in either state. A removed binding in the delta is still enough to have
         // the others looked over, and that is how bnd_0 comes to be refused.
         d.removed_bindings.push_back(BindingId("bnd_9"));
       },
       "binding invariant violated: obj_card is bound to an agent but is not a canvas"},
  });
}

// An instance needs an existing template that has the version it names. The batch is answerable
// for what it breaks, not for an instance that was broken already.
TEST(ValidateBatch, ComponentInstancesKeepTheirTemplate) {
  // Used as the earlier step: a template with a single version and an instance at version 1, so
  // the before state satisfies the rule.
  auto with_template = [](Scene& s) {
    s.object("obj_tpl", ComponentTemplateContent{.name = "t", .versions = {ComponentTemplateVersion{.source = "x"}}})
        .object("obj_inst", ComponentInstanceContent{.template_ = ObjectId("obj_tpl"), .version = 1})
        .place("plc_inst", "obj_inst", "obj_board", at(3, 3));
  };
  // Erases the one object it is given and reports it. With obj_tpl the instance stays behind, and
  // the refusal names that instance although the delta does not list it.
  auto delete_card_and = [](const char* also) {
    return [also](Scene& s, WorkspaceDelta& d) {
      s.state.objects.erase(ObjectId(also));
      d.removed_objects.push_back(ObjectId(also));
    };
  };
  check({
      {"deleting the template of an instance", delete_card_and("obj_tpl"),
       "component invariant violated: instance obj_inst names template obj_tpl, which does not exist",
       with_template},
      {"an instance whose template was already missing",
       [](Scene& s, WorkspaceDelta& d) {
         // Deletes an unrelated object while obj_inst names obj_none, which was missing before the
         // batch as well. The instance is no worse off than it was, so the batch passes.
         s.state.objects.erase(ObjectId("obj_app"));
         s.state.objects.update(ObjectId("obj_inst"), [](WorkspaceObject& o) { o.label = "x"; });
         d.removed_objects.push_back(ObjectId("obj_app"));
       },
       "",
       [](Scene& s) { s.object("obj_inst", ComponentInstanceContent{.template_ = ObjectId("obj_none"), .version = 1}); }},
      // Only an instance the batch breaks is refused: here its template
      // stops being a template.
      {"an instance whose template the batch turns into something else",
       [](Scene& s, WorkspaceDelta& d) {
         // Puts code under the template's id. The template still resolves to an object, so the
         // sentence speaks of its kind and not of a missing object.
         s.object("obj_tpl", CodeContent{.text = "x"});
         d.objects.push_back(object_of(s, "obj_tpl"));
         d.objects.push_back(object_of(s, "obj_inst"));
       },
       "component invariant violated: instance obj_inst names obj_tpl as its template, which is a code",
       with_template},
      {"an instance moved to a version its template lacks was broken against the state before",
       [](Scene& s, WorkspaceDelta& d) {
         // The template has one version in both states, so version 2 is out of range in either.
         // Held against the state before, the instance already fails there, and the batch is not
         // blamed for it.
         s.state.objects.update(ObjectId("obj_inst"), [](WorkspaceObject& o) {
           o.content.edit<ComponentInstanceContent>().version = 2;
         });
         d.objects.push_back(object_of(s, "obj_inst"));
       },
       "", with_template},
  });
}

TEST(ValidateBatch, ABatchThatDeletesChecksTheWholeState) {
  // A card standing at the top level is a standing violation: a batch that
  // only touches something else passes, one that deletes anything is
  // refused for it.
  auto broken = [](Scene& s) { s.place("plc_stray", "obj_other", std::nullopt); };
  check({
      {"a batch touching something else", [](Scene& s, WorkspaceDelta& d) {
         // plc_stray is in both states and not in this delta. The new position of plc_card is
         // valid, so nothing the batch touched is at fault.
         s.state.placements.update(PlacementId("plc_card"), [](Placement& p) { p.geometry = at(7, 7); });
         d.placements.push_back(placed(s, "plc_card"));
       },
       "", broken},
      {"a batch deleting an object", [](Scene& s, WorkspaceDelta& d) {
         // obj_app has no placement and nothing refers to it, so its own removal breaks nothing.
         // The refusal comes from plc_stray, which the delta does not mention.
         s.state.objects.erase(ObjectId("obj_app"));
         d.removed_objects.push_back(ObjectId("obj_app"));
       },
       "containment invariant violated: plc_stray stands obj_other at the project's top level, which holds "
       "canvases and folders and nothing else",
       broken},
      {"a deleted card that left a placement behind", [](Scene& s, WorkspaceDelta& d) {
         // plc_card still points at the erased card. The delta lists no placement, so the leftover
         // is found by going through the state.
         s.state.objects.erase(ObjectId("obj_card"));
         d.removed_objects.push_back(ObjectId("obj_card"));
       },
       "no such object: obj_card"},
      {"a deletion while a placement names a group that is gone", [](Scene& s, WorkspaceDelta& d) {
         s.state.objects.erase(ObjectId("obj_app"));
         d.removed_objects.push_back(ObjectId("obj_app"));
       },
       "containment invariant violated: plc_other names obj_gone as its group, which is not a group of this "
       "project",
       [](Scene& s) {
         // Set in the before state, so the batch does not cause it. Deleting the unrelated obj_app
         // is what brings plc_other's missing group to light.
         s.state.placements.update(PlacementId("plc_other"), [](Placement& p) { p.group = ObjectId("obj_gone"); });
       }},
      {"a clean deletion", [](Scene& s, WorkspaceDelta& d) {
         // The counterpart of the leftover row: the placement goes together with its object, and
         // both removals are in the delta, so the look at the whole state finds nothing.
         s.state.placements.remove(PlacementId("plc_card"));
         s.state.objects.erase(ObjectId("obj_card"));
         d.removed_objects.push_back(ObjectId("obj_card"));
         d.removed_placements.push_back(PlacementId("plc_card"));
       },
       ""},
  });
}

}  // namespace validate_batch_test
}  // namespace corvane::reducer
