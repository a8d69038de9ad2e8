// One-operation batches as the event store runs them (validate, invert
// against the state before, apply as a logged event, check the batch) on
// projects of growing size. The cost should barely depend on how many
// placements the project holds.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/reducer/inverse.hpp"
#include "corvane/reducer/state.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol;
using reducer::WorkspaceState;
using Op = WorkspaceOp;

// Each benchmark fetches a prebuilt project by size, picks its target in the last canvas, and
// hands run_batch one operation per iteration. The project is built before the timed loop, once
// per size, and shared by all three benchmarks. run_batch changes only its own copy, so every
// iteration starts from the same state; making and dropping that copy, and building the operation,
// are part of the measured time.
constexpr std::size_t kPerCanvas = 1000;
const ProjectId kProject("prj_bench");
const ObjectId kRoot("obj_root");

std::string numbered(const char* prefix, std::size_t n) { return prefix + std::to_string(n); }

// A grid of 100 cards a row at a pitch of 50 by 40, which leaves gaps of 10 around cards of 40 by
// 30. For n = 250 the spot is x = 2500, y = 80.
Geometry spot(std::size_t n) {
  return Geometry{.x = static_cast<double>(n % 100) * 50, .y = static_cast<double>(n / 100) * 40,
                  .width = 40, .height = 30};
}

richtext::Document paragraphs(std::size_t count) {
  richtext::Document doc;
  for (std::size_t i = 0; i < count; ++i) {
    // Content and block_ids grow in step, so block i carries the id "b" followed by i; EditText
    // relies on this to name a block.
    doc.content.push_back(richtext::Paragraph{{richtext::Text{"line " + std::to_string(i), {}}}});
    doc.block_ids.push_back(numbered("b", i));
  }
  return doc;
}

// A project of `placements` cards on canvases of a thousand cards each; the
// canvases stand at the top level. Built record by record: the layout is
// the state's own, without paying for a log.
WorkspaceState project_of(std::size_t placements) {
  WorkspaceState state = WorkspaceState::empty(kProject, kRoot);
  const Provenance made{.actor = Actor::system(), .created_at = Timestamp("2024-01-01T00:00:00.000Z")};
  // Rounds the number of canvases up: 1,500 placements give two, the second with 500 cards. The
  // canvases' own placements come on top of `placements`.
  for (std::size_t c = 0; c * kPerCanvas < placements; ++c) {
    const ObjectId canvas(numbered("obj_canvas", c));
    state.objects.set(WorkspaceObject{.id = canvas, .project = kProject, .kind = ObjectKind("canvas"),
                                      .label = "Canvas", .content = CanvasContent{}, .provenance = made,
                                      .version = 1});
    state.placements.insert(Placement{.id = PlacementId(numbered("plc_canvas", c)), .project = kProject,
                                      .object = canvas, .provenance = made});
    for (std::size_t i = 0; i < kPerCanvas && c * kPerCanvas + i < placements; ++i) {
      const std::size_t n = c * kPerCanvas + i;
      const ObjectId card(numbered("obj_card", n));
      ObjectContent content = CodeContent{.text = "x = " + std::to_string(n)};
      // The first card of each canvas holds text, blocks b0 to b19, and the others hold code.
      // EditText needs this card, and MovePlacement steps over it.
      if (i == 0) content = TextContent{.doc = paragraphs(20)};
      // Braced initializers run left to right, so kind() is read before the content is moved from.
      state.objects.set(WorkspaceObject{.id = card, .project = kProject, .kind = content.kind(),
                                        .label = "card", .content = std::move(content), .provenance = made,
                                        .version = 1});
      state.placements.insert(Placement{.id = PlacementId(numbered("plc_card", n)), .project = kProject,
                                        .container = canvas, .object = card, .geometry = spot(i),
                                        .provenance = made});
    }
  }
  return state;
}

const WorkspaceState& project(std::size_t placements) {
  static std::map<std::size_t, WorkspaceState> built;
  auto found = built.find(placements);
  // References to std::map elements survive later insertions, so the state returned for one size
  // stays valid while other sizes are added.
  if (found == built.end()) found = built.emplace(placements, project_of(placements)).first;
  return found->second;
}

// Validate, invert, apply, check: one batch of one operation on a copy of
// `base`, dropped afterwards.
void run_batch(const WorkspaceState& base, const Op& op, std::int64_t seq) {
  WorkspaceState work = base;
  if (!work.validate(op)) std::abort();
  // Must come before apply, which changes `work`: the inverse is computed from the state the
  // operation is about to replace.
  auto inverse = reducer::inverse::invert(op, work);
  const WorkspaceEvent event{.seq = seq, .project = kProject, .actor = Actor::human("web"),
                             .at = Timestamp("2024-06-01T12:00:00.000Z"), .payload = EventPayload::Op{.op = op}};
  WorkspaceDelta delta = work.apply(event);
  // `base` still holds the state before the batch, since only the copy was changed. A refusal here
  // or in validate aborts the run, so no rejected batch is ever timed.
  if (!work.validate_batch(delta, base)) std::abort();
  benchmark::DoNotOptimize(inverse);
  benchmark::DoNotOptimize(work);
}

// The cards of the last canvas, so the canvas touched is the same size at
// every project size.
std::size_t last_canvas_start(std::size_t placements) { return (placements - 1) / kPerCanvas * kPerCanvas; }

void MovePlacement(benchmark::State& bench) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  const WorkspaceState& base = project(size);
  const std::size_t first = last_canvas_start(size);
  std::size_t n = 0;
  for (auto _ : bench) {
    // The remainder runs from 0 to 998, so with 10,000 placements this cycles through cards 9001
    // to 9999, leaving out the text card at 9000.
    const std::size_t card = first + 1 + n % (kPerCanvas - 1);
    run_batch(base, Op::MovePlacement{.id = PlacementId(numbered("plc_card", card)), .geometry = spot(n + 7)},
              static_cast<std::int64_t>(++n));
  }
}

void CreateObject(benchmark::State& bench) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  const WorkspaceState& base = project(size);
  // Dividing the first card's number by the canvas size gives the canvas number: 9000 becomes
  // obj_canvas9.
  const ObjectId canvas(numbered("obj_canvas", last_canvas_start(size) / kPerCanvas));
  std::size_t n = 0;
  for (auto _ : bench) {
    ++n;
    run_batch(base,
              Op::CreateObject{.id = ObjectId(numbered("obj_new", n)), .label = "new",
                               .content = TextContent{.doc = paragraphs(1)},
                               .placement = PlacementRequest{.id = PlacementId(numbered("plc_new", n)),
                                                             .container = canvas, .geometry = spot(n)}},
              static_cast<std::int64_t>(n));
  }
}

void EditText(benchmark::State& bench) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  const WorkspaceState& base = project(size);
  const ObjectId card(numbered("obj_card", last_canvas_start(size)));
  // Read once, outside the loop: edits land in copies, so the card in `base` keeps this version
  // and it fits every iteration.
  const std::uint32_t version = base.object(card)->version;
  std::size_t n = 0;
  for (auto _ : bench) {
    ++n;
    const std::vector<richtext::TextEdit> typed = {
        richtext::Put{"b3", richtext::Paragraph{{richtext::Text{"typing " + std::to_string(n), {}}}}}};
    run_batch(base, Op::EditText{.id = card, .base_version = version, .edits = typed, .group = "typing"},
              static_cast<std::int64_t>(n));
  }
}

// The sizes are multiples of kPerCanvas, so the last canvas is full. MovePlacement depends on
// that: at 1,500 it would name cards up to 1999, which would not exist.
BENCHMARK(MovePlacement)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(CreateObject)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditText)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
