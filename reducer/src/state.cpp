/*
 * Keeps the reducer's in-memory workspace state: the object table, the intent queue, and the views
 * and queries read from them. A write to the object table goes through `index` and `unindex`, so
 * the lookups by kind, by relation end and by template stay in step with the entries. The intent
 * queue likewise keeps its first-position map and pending set beside the items. `snapshot` copies
 * the state out and `floor_at` wraps that copy with open claims and departed subtrees. The const
 * queries and free helpers at the end also serve validation, for id derivation, content families
 * and wording of error messages.
 */
#include "corvane/reducer/state.hpp"

#include <algorithm>
#include <cassert>

namespace corvane::reducer {

namespace {

// Built on the first call and handed out by reference afterwards. A fixed time, rather than the
// clock, lets two empty states made from the same arguments carry equal timestamps.
const Timestamp& epoch() {
  static const Timestamp at("1970-01-01T00:00:00.000Z");
  return at;
}

// The second members of the pairs whose first member is `key`, in order.
std::vector<ObjectId> members_of(const persistent::Set<std::pair<ObjectId, ObjectId>>& pairs, const ObjectId& key) {
  std::vector<ObjectId> ids;
  // Pairs sort by first member and then by second, so those of one key stand together. The scan
  // ends at the first pair with another key and does not walk the whole set.
  for (auto at = pairs.lower_bound({key, ObjectId()}); at != pairs.end() && at->first == key; ++at) {
    ids.push_back(at->second);
  }
  return ids;
}

// Length of the Unicode white-space character that `text` starts with
// (UTF-8), or 0.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  // Plain char may be signed, in which case a byte such as 0xc2 would compare as negative; the
  // cast makes the comparisons below hold.
  const auto b = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // The remaining forms take three bytes, so this length test lets the lines below read b(1) and
  // b(2) without testing again.
  if (text.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                   // U+1680
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;                                                                 // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                   // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                   // U+3000
  return 0;
}

// Length of the Unicode white-space character that `text` ends with, or 0.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    // The match must fill the tail exactly. For text ending in C2 A0, width 1 sees a lone A0 and
    // gets 0, then width 2 sees the whole character and gets 2.
    if (leading_space(tail) == width) return width;
  }
  return 0;
}

}  // namespace

// ---- Objects ----

const WorkspaceObject* Objects::find(const ObjectId& id) const {
  // The pointer is borrowed from the entry and is null for an unknown id. Callers that must
  // outlast a change to the entry take the handle from `shared` instead.
  const Shared<WorkspaceObject>* found = entries_.find(id);
  return found == nullptr ? nullptr : &**found;
}

std::optional<Shared<WorkspaceObject>> Objects::shared(const ObjectId& id) const {
  const Shared<WorkspaceObject>* found = entries_.find(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void Objects::set(const ObjectId& id, WorkspaceObject object) {
  if (const Shared<WorkspaceObject>* present = entries_.find(id)) {
    replace(id, *present, std::move(object));
    return;
  }
  // Indexing reads the object, so it has to come before the move on the next line empties it.
  index(id, object);
  entries_.set(id, std::move(object));
}

// Reindexes only when a key used by the lookups changed, so an edit to a label, for example,
// touches nothing but the entry.
void Objects::replace(const ObjectId& id, Shared<WorkspaceObject> present, WorkspaceObject object) {
  // `present` is a copy: the entry it stood for goes below.
  if (!indexed_alike(*present, object)) {
    // The old keys go before the new ones come. When a relation a-b becomes a-c, the other order
    // would find {a, id} already present and then erase it, losing the relation from the lookup of
    // a.
    unindex(id, *present);
    index(id, object);
  }
  entries_.set(id, std::move(object));
}

// Compares exactly what `index` reads: the kind, a relation's two ends and an instance's template.
// A new lookup in `index` needs its key compared here too, or `replace` would leave stale entries.
bool Objects::indexed_alike(const WorkspaceObject& a, const WorkspaceObject& b) {
  if (a.content.index() != b.content.index()) return false;
  if (const auto* relation = a.content.get_if<RelationContent>()) {
    const auto& other = b.content.get<RelationContent>();
    return relation->from == other.from && relation->to == other.to;
  }
  if (const auto* instance = a.content.get_if<protocol::ComponentInstanceContent>()) {
    return instance->template_ == b.content.get<protocol::ComponentInstanceContent>().template_;
  }
  return true;
}

std::optional<Shared<WorkspaceObject>> Objects::erase(const ObjectId& id) {
  const Shared<WorkspaceObject>* present = entries_.find(id);
  if (present == nullptr) return std::nullopt;
  // The handle is copied first because `present` points into the entry erased below; the copy
  // feeds `unindex` and is then returned to the caller.
  Shared<WorkspaceObject> old = *present;
  unindex(id, *old);
  entries_.erase(id);
  return old;
}

// A relation is entered under both of its ends. If both ends are the same object the two pairs are
// equal and the set holds one, so `relations_touching` lists that relation once.
void Objects::index(const ObjectId& id, const WorkspaceObject& object) {
  if (indexed(object.content.index())) by_kind_[object.content.index()].insert(id);
  if (const auto* relation = object.content.get_if<RelationContent>()) {
    relations_by_end_.insert({relation->from, id});
    relations_by_end_.insert({relation->to, id});
  } else if (const auto* instance = object.content.get_if<protocol::ComponentInstanceContent>()) {
    instances_by_template_.insert({instance->template_, id});
  }
}

// Must be given the object as it was when indexed, since the keys to erase are computed from its
// content.
void Objects::unindex(const ObjectId& id, const WorkspaceObject& object) {
  if (indexed(object.content.index())) by_kind_[object.content.index()].erase(id);
  if (const auto* relation = object.content.get_if<RelationContent>()) {
    relations_by_end_.erase({relation->from, id});
    relations_by_end_.erase({relation->to, id});
  } else if (const auto* instance = object.content.get_if<protocol::ComponentInstanceContent>()) {
    instances_by_template_.erase({instance->template_, id});
  }
}

std::vector<ObjectId> Objects::relations_touching(const ObjectId& end) const {
  return members_of(relations_by_end_, end);
}

std::vector<ObjectId> Objects::instances_of(const ObjectId& template_id) const {
  return members_of(instances_by_template_, template_id);
}

// ---- IntentQueue ----

void IntentQueue::push_back(HumanIntent intent) {
  const std::size_t at = items_.size();
  // The first position wins when an id is pushed twice: the later intent still joins the queue,
  // but `find` keeps answering with the earlier one.
  if (!first_.contains(intent.id)) first_.set(intent.id, at);
  if (intent.status == protocol::IntentStatus::pending) pending_.insert(at);
  // The move comes last because the id and status are read above, and `at` equals the new item's
  // position only while the size is unchanged.
  items_.push_back(std::move(intent));
}

const HumanIntent* IntentQueue::find(const IntentId& id) const {
  const std::size_t* at = first_.find(id);
  return at == nullptr ? nullptr : &*items_[*at];
}

void IntentQueue::replace(std::size_t at, HumanIntent intent) {
  // `first_` is not updated here, so a changed id would leave it pointing at the wrong intent. The
  // check disappears in builds that define NDEBUG.
  assert(intent.id == items_[at]->id && "an intent keeps its id");
  if (intent.status == protocol::IntentStatus::pending) {
    pending_.insert(at);
  } else {
    pending_.erase(at);
  }
  items_.set(at, std::move(intent));
}

std::vector<Shared<HumanIntent>> IntentQueue::pending() const {
  std::vector<Shared<HumanIntent>> intents;
  intents.reserve(pending_.size());
  // Walks the recorded positions instead of the whole queue, which relies on `push_back` and
  // `replace` keeping that set in step with each status.
  for (std::size_t at : pending_) intents.push_back(items_[at]);
  return intents;
}

// ---- Whole-state views ----

WorkspaceState WorkspaceState::empty(ProjectId project, std::optional<ObjectId> root) {
  // Without a root the state holds nothing but its project id. With one it gets a canvas at
  // version 1 and a placement with no container, both stamped by the system actor at the epoch, so
  // the result depends on the arguments alone.
  WorkspaceState state;
  state.project = std::move(project);
  state.former_root = root;
  if (!root) return state;
  const Provenance made{Actor::system(), epoch(), std::nullopt};
  WorkspaceObject canvas;
  canvas.id = *root;
  canvas.project = state.project;
  canvas.content = protocol::CanvasContent{};
  // Derived from the content, so it must follow the assignment above.
  canvas.kind = canvas.content.kind();
  canvas.label = "Workspace";
  canvas.provenance = made;
  canvas.version = 1;
  canvas.updated_at = epoch();
  state.objects.set(std::move(canvas));
  Placement top;
  // For a root `obj_abc` this gives `plc_top_abc`, so the same root leads to the same placement
  // id.
  top.id = PlacementId("plc_top_" + without_object_prefix(*root));
  top.project = state.project;
  top.object = *root;
  top.provenance = made;
  state.placements.insert(std::move(top));
  return state;
}

// Copies objects and intents out of their shared handles, so the snapshot stands apart from later
// changes. Claims and departed subtrees are not in it; `floor_at` adds those.
protocol::WorkspaceSnapshot WorkspaceState::snapshot() const {
  protocol::WorkspaceSnapshot snap;
  snap.project = project;
  snap.former_root = former_root;
  snap.objects.reserve(objects.size());
  for (const auto& [id, object] : objects) snap.objects.push_back(*object);
  snap.placements = placements.values();
  snap.intents.reserve(intents.size());
  for (const Shared<HumanIntent>& intent : intents) snap.intents.push_back(*intent);
  for (const auto& [id, session] : sessions) snap.sessions.push_back(session);
  for (const auto& [id, binding] : bindings) snap.bindings.push_back(binding);
  snap.project_record = project_record();
  snap.machines.assign(machines.begin(), machines.end());
  snap.moved_to = moved_to;
  return snap;
}

// Stores `seq` as given without checking it; the caller must pass the sequence number this state
// stands at.
protocol::Floor WorkspaceState::floor_at(std::int64_t seq) const {
  protocol::Floor floor;
  floor.seq = seq;
  floor.snapshot = snapshot();
  for (const auto& [claim, ids] : claims) floor.claims.push_back(protocol::OpenClaim{claim, ids});
  for (const auto& [canvas, stashed] : departed) {
    floor.departed.push_back(protocol::DepartedSubtree{canvas, {stashed.begin(), stashed.end()}});
  }
  return floor;
}

protocol::Project WorkspaceState::project_record() const {
  return protocol::Project{project, recorded_name, project_path, project_repo, project_mark};
}

// Tries the recorded name, then the label of the former root, and trims both. A name of spaces
// counts as none, so the label gets its turn; `project_record` by contrast hands out the recorded
// name untrimmed.
std::optional<std::string> WorkspaceState::project_name() const {
  if (recorded_name) {
    const std::string_view name = trimmed(*recorded_name);
    if (!name.empty()) return std::string(name);
  }
  if (former_root) {
    if (const WorkspaceObject* root = objects.find(*former_root)) {
      const std::string_view label = trimmed(root->label);
      if (!label.empty()) return std::string(label);
    }
  }
  return std::nullopt;
}

// ---- Queries ----

bool WorkspaceState::is_canvas(const ObjectId& id) const {
  return content_as<protocol::CanvasContent>(objects.find(id)) != nullptr;
}

bool WorkspaceState::is_folder(const ObjectId& id) const {
  return content_as<protocol::FolderContent>(objects.find(id)) != nullptr;
}

bool WorkspaceState::is_ink(const ObjectId& id) const {
  return content_as<protocol::InkContent>(objects.find(id)) != nullptr;
}

const ProjectMachine* WorkspaceState::machine(const protocol::MachineId& id) const {
  for (const ProjectMachine& plugged : machines) {
    if (plugged.id == id) return &plugged;
  }
  return nullptr;
}

const RelationContent* WorkspaceState::relation(const ObjectId& id) const {
  return content_as<RelationContent>(objects.find(id));
}

std::vector<std::pair<ObjectId, RelationContent>> WorkspaceState::relations() const {
  std::vector<std::pair<ObjectId, RelationContent>> found;
  // Dereferences without a check, relying on the kind lookup listing no id whose object is not a
  // relation.
  for (const ObjectId& id : objects.holding<RelationContent>()) found.emplace_back(id, *relation(id));
  return found;
}

// An intent reaches a session through its binding. No binding, an unknown binding or a binding
// without a session all give false.
bool WorkspaceState::routes_to(const HumanIntent& intent, const SessionId& session) const {
  if (!intent.binding) return false;
  const AgentBinding* binding = bindings.find(*intent.binding);
  return binding != nullptr && binding->session && *binding->session == session;
}

// Wording for error messages. A container that is not a folder reads as a canvas, even when the id
// is unknown.
std::string WorkspaceState::list_name(const std::optional<ObjectId>& container) const {
  if (!container) return "the project's top level";
  return (is_folder(*container) ? "folder " : "canvas ") + container->text();
}

bool WorkspaceState::is_candidate_of(const ObjectId& question, const ObjectId& object) const {
  const auto* asked = content_as<protocol::QuestionContent>(objects.find(question));
  if (asked == nullptr) return false;
  return std::ranges::any_of(asked->options, [&object](const protocol::QuestionOption& option) {
    const auto* candidate = std::get_if<protocol::QuestionCandidate>(&option);
    return candidate != nullptr && candidate->object == object;
  });
}

// Climbs breadth first from the object through the containers of its placements, folders included.
// For an object in A and B, both standing in C, the result is A, B, C: nearest level first, each
// container once.
std::vector<ObjectId> WorkspaceState::canvases_above(const ObjectId& object) const {
  // Starting with the object itself keeps it out of the result and, with the insert test below,
  // ends the climb when containers form a loop.
  std::set<ObjectId> seen{object};
  std::vector<ObjectId> frontier{object};
  std::vector<ObjectId> above;
  while (!frontier.empty()) {
    std::set<ObjectId> next;
    for (const ObjectId& id : frontier) {
      for (const PlacementId& shown : placements.showing(id)) {
        const Placement* placement = placements.get(shown);
        if (!placement->container) continue;
        if (seen.insert(*placement->container).second) next.insert(*placement->container);
      }
    }
    frontier.assign(next.begin(), next.end());
    above.insert(above.end(), frontier.begin(), frontier.end());
  }
  return above;
}

ObjectRef WorkspaceState::object_ref(const ObjectId& id) const {
  const WorkspaceObject* object = objects.find(id);
  // An unknown id yields a reference of kind "unknown" with an empty label rather than a failure,
  // so callers can still name the object.
  if (object == nullptr) return ObjectRef{id, protocol::ObjectKind("unknown"), "", std::nullopt};
  ObjectRef ref{id, object->kind, object->label, std::nullopt};
  if (const auto* file = object->content.get_if<protocol::FileContent>()) {
    ref.file = protocol::FileRef{file->path, file->anchor};
  }
  return ref;
}

Provenance WorkspaceState::provenance(const Actor& actor, const Timestamp& at) const {
  Provenance made{actor, at, std::nullopt};
  if (const auto* agent = actor.get_if<protocol::AgentActor>()) {
    // Only an agent whose session is on record gets an origin; for other actors it stays empty.
    if (const protocol::SessionInfo* session = sessions.find(agent->session)) made.origin = session->origin;
  }
  return made;
}

// ---- Free helpers ----

std::optional<ProjectId> foreign(const std::optional<ProjectId>& project, const ProjectId& here) {
  // No project and this project both mean local, so they collapse to nullopt and callers have one
  // case to test.
  if (!project || *project == here) return std::nullopt;
  return project;
}

// Strips repeated prefixes: `obj_obj_a` and `obj_a` both give `a`.
std::string without_object_prefix(const ObjectId& id) {
  std::string_view rest = id.text();
  while (rest.starts_with("obj_")) rest.remove_prefix(4);
  return std::string(rest);
}

// The id follows from the question alone: `obj_q1` gives `rel_answers_q1`, so a question has one
// such relation id however often it is asked for.
ObjectId answers_relation(const ObjectId& question) {
  return ObjectId("rel_answers_" + without_object_prefix(question));
}

std::optional<std::string_view> content_family(const ObjectContent& content) {
  return content.visit(
      [](const auto& kind) -> std::optional<std::string_view> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, protocol::ComponentTemplateContent>) return "component_template";
        if constexpr (std::is_same_v<K, protocol::ComponentInstanceContent>) return "component_instance";
        if constexpr (std::is_same_v<K, protocol::CanvasContent>) return "canvas";
        if constexpr (std::is_same_v<K, protocol::FolderContent>) return "folder";
        if constexpr (std::is_same_v<K, protocol::InkContent>) return "ink";
        if constexpr (std::is_same_v<K, RelationContent>) return "relation";
        if constexpr (std::is_same_v<K, protocol::GroupContent>) return "group";
        // Kinds not listed share the empty answer and so compare equal. Validation uses this to
        // let an update turn a text into a file, while a canvas cannot become a folder.
        return std::nullopt;
      });
}

// Strips one character per pass from each end. The result is a view into the caller's text and
// must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (std::size_t width = leading_space(text)) text.remove_prefix(width);
  while (std::size_t width = trailing_space(text)) text.remove_suffix(width);
  return text;
}

}  // namespace corvane::reducer
