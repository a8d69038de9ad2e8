// A project with one canvas, put together record by record, and the
// operations composition is given, for the composition and framing tests.
#pragma once

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/host_core/composer.hpp"
#include "corvane/host_core/composition.hpp"
#include "corvane/reducer/state.hpp"

namespace corvane::host_core::composition::testing {

using namespace corvane::protocol;
using reducer::WorkspaceState;

inline const ProjectId kProject("prj_here");
inline const char* const kCanvas = "obj_canvas";

struct Card {
  bool pinned = false;
  bool locked = false;
  bool recent = true;  // joins the activity list, so the newest is the locus
  bool transient = false;
};

struct Scene {
  WorkspaceState state = WorkspaceState::empty(kProject, std::nullopt);

  Scene() {
    object(kCanvas, CanvasContent{});
    state.placements.insert(Placement{.id = PlacementId("plc_canvas"), .project = kProject,
                                      .object = ObjectId(kCanvas)});
  }

  Scene& object(const std::string& id, ObjectContent content, std::string label = "") {
    state.objects.set(WorkspaceObject{.id = ObjectId(id), .project = kProject, .kind = content.kind(),
                                      .label = std::move(label), .content = std::move(content), .version = 1});
    return *this;
  }
  // A text card `object` shown on the canvas by `placement` at `at`.
  Scene& card(const std::string& object_id, const std::string& placement, Geometry at, Card how = {},
              const char* container = kCanvas) {
    if (state.object(ObjectId(object_id)) == nullptr) object(object_id, TextContent{});
    state.placements.insert(Placement{.id = PlacementId(placement), .project = kProject,
                                      .container = ObjectId(container), .object = ObjectId(object_id),
                                      .geometry = at, .transient = how.transient, .locked = how.locked});
    if (how.pinned) state.pinned.insert(PlacementId(placement));
    if (how.recent) state.activity.push_back(PlacementId(placement));
    return *this;
  }
  Scene& relation(const std::string& id, const std::string& from, const std::string& to,
                  const std::string& kind = "related-to") {
    return object(id, RelationContent{.from = ObjectId(from), .to = ObjectId(to), .kind = RelationKind(kind)});
  }
};

inline Geometry box(double x, double y, double w = 260, double h = 120) {
  return Geometry{.x = x, .y = y, .width = w, .height = h};
}

struct Ask {
  std::optional<bool> force;
  std::optional<Geometry> geometry;
  const char* container = kCanvas;
};

// A text card created on the canvas by the placement "plc_" + id.
inline WorkspaceOp create(const std::string& id, Ask ask = {}) {
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id),
      .label = id,
      .content = TextContent{},
      .placement = PlacementRequest{.id = PlacementId("plc_" + id),
                                    .container = ask.container ? std::optional(ObjectId(ask.container)) : std::nullopt,
                                    .geometry = ask.geometry,
                                    .force = ask.force},
  };
}

inline WorkspaceOp relate(const std::string& id, const std::string& from, const std::string& to,
                          const std::string& kind = "related-to") {
  return WorkspaceOp::CreateRelation{.id = ObjectId(id), .from = ObjectId(from), .to = ObjectId(to),
                                     .kind = RelationKind(kind)};
}

// The geometry the result gives the placement request of `object`'s create_object.
inline std::optional<Geometry> placed(const std::vector<WorkspaceOp>& ops, const std::string& object) {
  for (const WorkspaceOp& op : ops) {
    const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op);
    if (create != nullptr && create->id.text() == object && create->placement) return create->placement->geometry;
  }
  return std::nullopt;
}

inline std::string text_of(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}
inline std::string text_of(const Rect& r) {
  return "(" + text_of(r.x) + ", " + text_of(r.y) + ", " + text_of(r.w) + "x" + text_of(r.h) + ")";
}
inline std::string text_of(const std::optional<Geometry>& g) {
  return g ? text_of(Rect::of(*g)) : std::string("none");
}

}  // namespace corvane::host_core::composition::testing

namespace corvane::host_core::composition::testing {

// A question created on the canvas whose options are a bare label and one
// candidate per object, labelled by the object's id.
inline WorkspaceOp question(const std::string& id, const std::vector<std::string>& objects, Ask ask = {}) {
  QuestionContent asked{.prompt = "which one?"};
  asked.options.emplace_back(std::string("neither"));
  for (const std::string& object : objects) asked.options.emplace_back(QuestionCandidate{object, ObjectId(object)});
  WorkspaceOp op = create(id, ask);
  std::get<WorkspaceOp::CreateObject>(op).content = std::move(asked);
  return op;
}

// The frames' operations of a result in a short form: "frame 276x136",
// "remove plc_x", "place obj_x at (28, 28, 260x120)", then "question".
inline std::vector<std::string> frame_steps(const std::vector<WorkspaceOp>& ops) {
  std::vector<std::string> steps;
  for (const WorkspaceOp& op : ops) {
    if (const auto* create = std::get_if<WorkspaceOp::CreateObject>(&op)) {
      if (create->content.holds<CanvasContent>()) {
        const Geometry& g = *create->placement->geometry;
        steps.push_back("frame " + text_of(g.width) + "x" + text_of(g.height));
      } else if (create->content.holds<QuestionContent>()) {
        steps.push_back("question");
      }
    } else if (const auto* remove = std::get_if<WorkspaceOp::RemovePlacement>(&op)) {
      steps.push_back("remove " + remove->id.text());
    } else if (const auto* place = std::get_if<WorkspaceOp::PlaceObject>(&op)) {
      steps.push_back("place " + place->object.text() + " at " + text_of(place->geometry));
    }
  }
  return steps;
}

}  // namespace corvane::host_core::composition::testing
