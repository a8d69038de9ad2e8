#include "corvane/reducer/checkpoint.hpp"

#include <iterator>
#include <utility>

#include "corvane/reducer/state.hpp"

namespace corvane::reducer {

namespace {

// The (key, value) pairs of a persistent map, in its key order.
template <class K, class V, class C>
std::vector<std::pair<K, V>> pairs_of(const persistent::Map<K, V, C>& map) {
  std::vector<std::pair<K, V>> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(k, v);
  return out;
}

template <class R>
auto list_of(const R& range) {
  std::vector<std::remove_cvref_t<decltype(*std::begin(range))>> out;
  for (const auto& x : range) out.push_back(x);
  return out;
}

// A map built from pairs in list order, the later of two equal keys winning.
template <class K, class V>
persistent::Map<K, V> map_of(std::vector<std::pair<K, V>>&& pairs) {
  return persistent::Map<K, V>::from_sorted(std::move(pairs));
}

template <class T>
persistent::Vector<T> vector_of(std::vector<T>&& items) {
  return persistent::Vector<T>(std::make_move_iterator(items.begin()),
                               std::make_move_iterator(items.end()));
}

}  // namespace

StateCheckpoint StateCheckpoint::of(const WorkspaceState& state, std::int64_t at) {
  StateCheckpoint c;
  c.at = at;
  c.project = state.project;
  c.former_root = state.former_root;
  c.counts = Counts{
      .objects = state.objects.size(),
      .placements = state.placements.size(),
      .intents = state.intents.size(),
  };

  c.objects.reserve(state.objects.size());
  for (const auto& [id, object] : state.objects) c.objects.emplace_back(id, *object);
  // Iterating the seats walks the seat order; every seat holds its placement.
  c.placements.reserve(state.placements.size());
  for (const Seat& seat : state.placements) c.placements.emplace_back(seat.id, *seat.placement);
  c.intents.reserve(state.intents.size());
  for (const Shared<HumanIntent>& intent : state.intents) c.intents.push_back(*intent);

  c.claims = pairs_of(state.claims);
  c.sessions = pairs_of(state.sessions);
  c.pending_edits = list_of(state.pending_edits);
  c.pinned = list_of(state.pinned);
  c.activity = list_of(state.activity);
  c.arrivals = list_of(state.arrivals);
  c.bindings = pairs_of(state.bindings);
  c.transcripts = pairs_of(state.transcripts);
  c.project_path = state.project_path;
  c.project_repo = state.project_repo;
  c.project_mark = state.project_mark;
  c.project_name = state.recorded_name;
  c.departed.reserve(state.departed.size());
  for (const auto& [canvas, placements] : state.departed) {
    c.departed.emplace_back(canvas, list_of(placements));
  }
  c.machines = list_of(state.machines);
  c.moved_to = state.moved_to;
  return c;
}

WorkspaceState StateCheckpoint::into_state() && {
  WorkspaceState s;
  s.project = std::move(project);
  s.former_root = std::move(former_root);
  // A record is known by its pair's key: a hand-made or damaged checkpoint
  // whose record names another id inside is stored under the key and takes
  // the key as its id, so that every query answers the id it is found under.
  // Objects::set replaces an earlier entry under the same id, so the later
  // pair wins as in the other maps; Seats::insert gives a placement its key.
  for (auto& [id, object] : objects) {
    object.id = id;
    s.objects.set(id, std::move(object));
  }
  for (auto& [id, placement] : placements) s.placements.insert(id, std::move(placement));
  for (auto& [id, binding] : bindings) binding.id = id;
  for (auto& [id, session] : sessions) session.id = id;
  for (auto& intent : intents) s.intents.push_back(std::move(intent));
  s.claims = map_of(std::move(claims));
  s.sessions = map_of(std::move(sessions));
  s.pending_edits = vector_of(std::move(pending_edits));
  s.pinned = persistent::Set<PlacementId>::from_sorted(std::move(pinned));
  for (auto& id : activity) s.activity.push_back(std::move(id));
  for (auto& id : arrivals) s.arrivals.push_back(std::move(id));
  s.bindings = map_of(std::move(bindings));
  s.transcripts = map_of(std::move(transcripts));
  s.project_path = std::move(project_path);
  s.project_repo = std::move(project_repo);
  s.project_mark = std::move(project_mark);
  s.recorded_name = std::move(project_name);
  std::vector<std::pair<ObjectId, persistent::Vector<Placement>>> subtrees;
  subtrees.reserve(departed.size());
  for (auto& [canvas, list] : departed) subtrees.emplace_back(std::move(canvas), vector_of(std::move(list)));
  s.departed = map_of(std::move(subtrees));
  s.machines = vector_of(std::move(machines));
  s.moved_to = std::move(moved_to);
  return s;
}

bool StateCheckpoint::self_consistent() const {
  return counts.objects == objects.size() && counts.placements == placements.size() &&
         counts.intents == intents.size();
}

std::string StateCheckpoint::to_json() const { return json::to_text(*this); }

json::Result<StateCheckpoint> StateCheckpoint::from_json(std::string_view text) {
  return json::from_text<StateCheckpoint>(text);
}

}  // namespace corvane::reducer

namespace corvane::json {

void Codec<reducer::StateCheckpoint>::write(Writer& w, const reducer::StateCheckpoint& v) {
  w.begin_object();
  detail::RecordForm<reducer::StateCheckpoint>::write_fields(w, v);
  w.end_object();
}

Result<reducer::StateCheckpoint> Codec<reducer::StateCheckpoint>::read(Node v, ReadContext ctx) {
  using Form = detail::RecordForm<reducer::StateCheckpoint>;
  if (!v.is_object()) return std::unexpected(error::invalid_type(v, Form::expected()));
  return Form::read_object(v.as_object(), ctx, SkipKey{});
}

}  // namespace corvane::json
