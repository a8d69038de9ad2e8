// Hand-made workspace states for the reducer's tests: records put in
// place one by one, without applying operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer::test_scene {

using namespace protocol;

// Builders for workspace states that a test spells out by hand. Small helpers make geometry and
// content values, and a chainable builder writes them straight into the state's objects,
// placements and bindings. No validation runs on the way, so a test can also build states that
// operations would refuse. Placements must be put in before the calls that group or lock them.
inline const ProjectId kProject("prj_here");

inline Geometry at(double x, double y) { return Geometry{.x = x, .y = y, .width = 100, .height = 50}; }

// Ids pair with paragraphs by position: {"a", "b"} with {"p1", "p2"} names the second paragraph
// p2. The counts are not compared here, so the caller keeps them equal.
inline TextContent text_of(std::vector<std::string> paragraphs, std::vector<std::string> ids) {
  richtext::Document doc;
  for (std::string& words : paragraphs) {
    doc.content.push_back(richtext::Paragraph{{richtext::Text{std::move(words), {}}}});
  }
  doc.block_ids = std::move(ids);
  return TextContent{.doc = std::move(doc)};
}

// The points go in as given, without encoding, so a test whose code decodes them must pass an
// already encoded string.
inline InkContent ink(std::string points) {
  return InkContent{.tool = InkTool::pen, .color = "black", .width = 2, .pressure_real = false,
                    .points = std::move(points)};
}

// A state put together record by record, without applying operations.
struct Scene {
  // No top canvas is named, so a test adds each canvas it uses as a container.
  WorkspaceState state = WorkspaceState::empty(kProject, std::nullopt);

  Scene& object(const char* id, ObjectContent content, std::string label = "",
                std::uint32_t version = 1) {
    WorkspaceObject object{
        .id = ObjectId(id),
        .project = kProject,
        .kind = content.kind(),
        .label = std::move(label),
        .content = std::move(content),
        .version = version,
    };
    state.objects.set(std::move(object));
    return *this;
  }
  // Without a container the placement belongs to no canvas. Neither the object nor the container
  // is looked up.
  Scene& place(const char* id, const char* object, std::optional<const char*> container,
               std::optional<Geometry> geometry = std::nullopt) {
    Placement placement{
        .id = PlacementId(id),
        .project = kProject,
        .container = container ? std::optional(ObjectId(*container)) : std::nullopt,
        .object = ObjectId(object),
        .geometry = geometry,
    };
    state.placements.insert(std::move(placement));
    return *this;
  }
  // Creates the group's object first, then points each member's existing placement at it; members
  // are placement ids, not object ids.
  Scene& group(const char* group, std::vector<const char*> members) {
    object(group, GroupContent{});
    for (const char* member : members) {
      state.placements.update(PlacementId(member), [&](Placement& p) { p.group = ObjectId(group); });
    }
    return *this;
  }
  Scene& lock(const char* id) {
    state.placements.update(PlacementId(id), [](Placement& p) { p.locked = true; });
    return *this;
  }
  // The canvas is not checked to exist or to be a canvas.
  Scene& bind(const char* id, const char* canvas, std::optional<const char*> session,
              std::optional<const char*> directory = std::nullopt) {
    state.bindings.set(BindingId(id), AgentBinding{
                                          .id = BindingId(id),
                                          .project = kProject,
                                          .canvas = ObjectId(canvas),
                                          .session = session ? std::optional(SessionId(*session)) : std::nullopt,
                                          .directory = directory ? std::optional<std::string>(*directory)
                                                                 : std::nullopt,
                                      });
    return *this;
  }
};

}  // namespace corvane::reducer::test_scene
