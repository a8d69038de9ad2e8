// Composition on canvases of growing size: `resolve` places a batch of new
// objects that arrive without a position. It runs under the host's single
// lock, so placing one object on a 5000-placement canvas should take no more
// than a few milliseconds; each run prints its time per placed object beside
// that ceiling (`per_object` and `ceiling`).
//
// The canvas is a grid of 260x120 cards 40 units apart, filled row by row,
// 50 cards to a row. "edge": the locus is the last card placed, at the
// frontier of the grid, as when the canvas grew by composition; "centre":
// the locus is a card in the middle of the grid, so every spot of the
// search that falls on the grid is refused before a free one is found.
// `ResolveKept` places one card a batch with the layouts kept between
// calls, as the host does.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/host_core/composition.hpp"

namespace {

using namespace corvane;
using namespace corvane::protocol;
using reducer::WorkspaceState;

const ProjectId kProject("prj_bench");
const ObjectId kCanvas("obj_canvas");
constexpr std::int64_t kPerRow = 50;
constexpr double kCeilingSeconds = 0.003;

WorkspaceState canvas_of(std::int64_t placements, bool centre) {
  WorkspaceState state = WorkspaceState::empty(kProject, std::nullopt);
  state.objects.set(WorkspaceObject{.id = kCanvas, .project = kProject, .kind = ObjectKind("canvas"),
                                    .label = "Canvas", .content = CanvasContent{}, .version = 1});
  state.placements.insert(Placement{.id = PlacementId("plc_canvas"), .project = kProject, .object = kCanvas});
  for (std::int64_t n = 0; n < placements; ++n) {
    const ObjectId card("obj_card" + std::to_string(n));
    const PlacementId seat("plc_card" + std::to_string(n));
    state.objects.set(WorkspaceObject{.id = card, .project = kProject, .kind = ObjectKind("text"), .label = "card",
                                      .content = TextContent{}, .version = 1});
    state.placements.insert(Placement{
        .id = seat, .project = kProject, .container = kCanvas, .object = card,
        .geometry = Geometry{.x = static_cast<double>(n % kPerRow) * 300, .y = static_cast<double>(n / kPerRow) * 160,
                             .width = 260, .height = 120}});
  }
  if (placements > 0) {
    const std::int64_t locus = centre ? (placements / kPerRow / 2) * kPerRow + std::min(placements, kPerRow) / 2
                                      : placements - 1;
    state.activity.push_back(PlacementId("plc_card" + std::to_string(locus)));
  }
  return state;
}

const WorkspaceState& canvas(std::int64_t placements, bool centre) {
  static std::map<std::tuple<std::int64_t, bool>, WorkspaceState> built;
  auto found = built.find({placements, centre});
  if (found == built.end()) found = built.emplace(std::tuple{placements, centre}, canvas_of(placements, centre)).first;
  return found->second;
}

std::vector<WorkspaceOp> batch_of(std::int64_t count) {
  std::vector<WorkspaceOp> ops;
  for (std::int64_t n = 0; n < count; ++n) {
    ops.emplace_back(WorkspaceOp::CreateObject{
        .id = ObjectId("obj_new" + std::to_string(n)),
        .label = "new",
        .content = TextContent{},
        .placement = PlacementRequest{.id = PlacementId("plc_new" + std::to_string(n)), .container = kCanvas},
    });
  }
  return ops;
}

void Resolve(benchmark::State& run) {
  const std::int64_t placements = run.range(0);
  const std::int64_t objects = run.range(1);
  const bool centre = run.range(2) != 0;
  const WorkspaceState& state = canvas(placements, centre);
  const std::vector<WorkspaceOp> ops = batch_of(objects);
  for (auto _ : run) {
    auto placed = host_core::composition::resolve(state, ops);
    benchmark::DoNotOptimize(placed);
  }
  run.SetLabel(centre ? "centre" : "edge");
  // Seconds per placed object, printed with its unit ("1.2m" is 1.2 ms),
  // beside the ceiling in the same unit.
  run.counters["per_object"] = benchmark::Counter(static_cast<double>(objects),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  run.counters["ceiling"] = kCeilingSeconds;
}

// One card a batch, as agents place them, by a host that keeps what it
// knows of the canvas between batches: each batch's state differs from the
// one before by one card more or less, which is all a batch then reads.
void ResolveKept(benchmark::State& run) {
  const std::int64_t placements = run.range(0);
  const bool centre = run.range(1) != 0;
  const WorkspaceState& before = canvas(placements, centre);
  WorkspaceState after = before;
  after.placements.insert(Placement{.id = PlacementId("plc_extra"), .project = kProject, .container = kCanvas,
                                    .object = ObjectId("obj_card0"),
                                    .geometry = Geometry{.x = -5000, .y = -5000, .width = 260, .height = 120}});
  const std::vector<WorkspaceOp> ops = batch_of(1);
  host_core::composition::Layouts kept;
  bool flip = false;
  for (auto _ : run) {
    auto placed = host_core::composition::resolve(flip ? after : before, ops, kept);
    flip = !flip;
    benchmark::DoNotOptimize(placed);
  }
  run.SetLabel(centre ? "centre" : "edge");
  run.counters["per_object"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  run.counters["ceiling"] = kCeilingSeconds;
}

BENCHMARK(Resolve)
    ->ArgNames({"placements", "objects", "centre"})
    ->ArgsProduct({{0, 100, 1000, 5000}, {1, 10, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ResolveKept)
    ->ArgNames({"placements", "centre"})
    ->ArgsProduct({{1000, 10000, 20000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
// A large canvas, and a large batch on it: what an agent laying out a whole
// folder's files as cards asks.
BENCHMARK(Resolve)
    ->ArgNames({"placements", "objects", "centre"})
    ->ArgsProduct({{20000}, {1, 1000}, {0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
