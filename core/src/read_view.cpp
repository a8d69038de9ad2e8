// What an agent reads of a project: its objects with their placements, its
// relations, its ink summarised per canvas, open questions and the count of
// intents not yet delivered.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "corvane/core/store.hpp"

namespace corvane::core {

namespace {

// The marks of one kind on one canvas while the view is built.
struct Cluster {
  // False until the first mark is taken in, so the zeros below are not read as a box at the origin
  // that would stretch the bounds to it.
  bool bounded = false;
  double x = 0, y = 0, width = 0, height = 0;
  std::uint64_t count = 0;
  std::vector<protocol::ObjectSummary> records;

  // Grows the box to the union of itself and `g`. A box at 0,0 sized 10 by 10 widened by one at
  // 5,-5 of the same size has right 15 and bottom 10, and ends at 0,-5 sized 15 by 15.
  void widen(const protocol::Geometry& g) {
    if (!bounded) {
      x = g.x, y = g.y, width = g.width, height = g.height;
      bounded = true;
      return;
    }
    // A NaN minimum or maximum keeps the previous value.
    const auto least = [](double old, double next) {
      const double value = std::min(old, next);
      return std::isnan(value) ? old : value;
    };
    const auto most = [](double old, double next) {
      const double value = std::max(old, next);
      return std::isnan(value) ? old : value;
    };
    // The far edges are taken before x and y move, since they are sums with the old origin. With x
    // 10 and width 5, a mark at 4 of width 2 gives right 15, then x 4 and width 11; summed after
    // the move, right would come out as 9.
    const double right = most(x + width, g.x + g.width), bottom = most(y + height, g.y + g.height);
    x = least(x, g.x);
    y = least(y, g.y);
    width = right - x;
    height = bottom - y;
  }
};

// Goes by the kind's text, not the content's type. The object list and the ink clusters both ask
// here, so a mark left out of one is what the other gathers.
bool is_ink(const protocol::WorkspaceObject& object) { return object.kind.text() == "ink"; }

}  // namespace

// An agent reads as its runtime and session joined by a colon; an actor that is neither agent nor
// human reads as "system".
std::string describe_actor(const protocol::WorkspaceObject& object) {
  const protocol::Actor& actor = object.provenance.actor;
  if (const auto* agent = actor.get_if<protocol::AgentActor>()) {
    return agent->runtime.text() + ":" + agent->session.text();
  }
  return actor.is_human() ? "human" : "system";
}

// Text is given both as markdown and as its structured document; other content is serialised as it
// stands.
json::Value agent_content(const protocol::ObjectContent& content) {
  if (const auto* text = content.get_if<protocol::TextContent>()) {
    json::Object out;
    out.emplace("type", "text");
    out.emplace("text", text->as_markdown());
    out.emplace("doc", json::to_value(text->document()));
    // Form and fit are written only when they differ from the default, so a reader takes a missing
    // form as rectangle and a missing fit as false.
    if (text->form != protocol::TextForm::rectangle) out.emplace("form", json::to_value(text->form));
    if (text->fit) out.emplace("fit", true);
    return out;
  }
  return json::to_value(content);
}

protocol::ObjectSummary Store::summarize(const protocol::WorkspaceObject& object,
                                         const std::vector<protocol::Placement>& placements, bool detailed) {
  protocol::ObjectSummary summary{.version = object.version, .id = object.id, .kind = object.kind,
                                  .label = object.label, .fill = object.fill, .created_by = describe_actor(object),
                                  .updated_at = object.updated_at};
  const auto* question = object.content.get_if<protocol::QuestionContent>();
  summary.awaiting_input = question != nullptr && !question->answer;
  for (const protocol::Placement& placement : placements) {
    // A placement lacking a container or a geometry has no position to tell and is skipped, so the
    // list can end up empty.
    if (!placement.container || !placement.geometry) continue;
    const protocol::Geometry& g = *placement.geometry;
    summary.placements.push_back(protocol::PlacedAt{.id = placement.id, .canvas = *placement.container, .x = g.x,
                                                    .y = g.y, .width = g.width, .height = g.height,
                                                    .rotation = g.rotation, .locked = placement.locked,
                                                    .group = placement.group});
  }
  if (detailed) summary.content = agent_content(object.content);
  return summary;
}

// An id in `details` works in two ways: an object's id adds its content to its summary, and a
// canvas's id adds the single records of the ink on it. Repeated ids collapse in the set.
protocol::AgentReadView Store::agent_read_view(const std::vector<ObjectId>& details) const {
  const std::set<ObjectId> detailed(details.begin(), details.end());
  protocol::AgentReadView view{.project = project_, .root = root_};

  // Placements by object, in seat order, from one walk of the seats.
  std::map<ObjectId, std::vector<protocol::Placement>> shown;
  const std::vector<protocol::Placement> seated = state_.placements.values();
  for (const protocol::Placement& placement : seated) shown[placement.object].push_back(placement);

  for (const auto& [id, object] : state_.objects) {
    if (is_ink(*object) || object->content.holds<protocol::RelationContent>() ||
        object->content.holds<protocol::GroupContent>()) {
      continue;
    }
    const auto placements = shown.find(id);
    // An object without placements is still listed, with none.
    view.objects.push_back(summarize(*object, placements == shown.end() ? std::vector<protocol::Placement>{}
                                                                        : placements->second,
                                     detailed.contains(id)));
  }
  for (const auto& [id, object] : state_.objects) {
    const auto* question = object->content.get_if<protocol::QuestionContent>();
    if (question != nullptr && !question->answer) view.awaiting_input.push_back(state_.object_ref(id));
  }

  // Keyed by canvas, then kind, which is also the order the ink summaries come out in.
  std::map<std::pair<ObjectId, std::string>, Cluster> clusters;
  for (const protocol::Placement& placement : seated) {
    const protocol::WorkspaceObject* object = state_.object(placement.object);
    if (object == nullptr || !is_ink(*object) || !placement.container || !placement.geometry) continue;
    Cluster& cluster = clusters[{*placement.container, object->kind.text()}];
    // Counts placements, not objects: a mark placed twice on one canvas adds two.
    ++cluster.count;
    cluster.widen(*placement.geometry);
    // Passes only the placement at hand, so a mark on two canvases is told under each with its
    // place there.
    if (detailed.contains(*placement.container)) cluster.records.push_back(summarize(*object, {placement}, true));
  }
  for (auto& [key, cluster] : clusters) {
    protocol::CanvasKindSummary summary{.canvas = key.first, .kind = protocol::ObjectKind(key.second),
                                        .strokes = cluster.count,
                                        .bounds = protocol::InkBounds{cluster.x, cluster.y, cluster.width, cluster.height}};
    if (detailed.contains(key.first)) summary.records = std::move(cluster.records);
    view.ink.push_back(std::move(summary));
  }

  for (const auto& [id, relation] : state_.relations()) view.relations.push_back(protocol::RelationView::of(relation));
  for (const auto& intent : state_.intents) {
    // Any status other than delivered counts as pending.
    if (intent->status != protocol::IntentStatus::delivered) ++view.pending_intents;
  }
  return view;
}

}  // namespace corvane::core
