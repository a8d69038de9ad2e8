// Writes projects into a data directory for the benchmarks that drive the real
// host: `corvane_seed_projects DATA_DIR PROJECTS CARDS`. Project i is
// "prj_bench<i>", with the canvas "obj_canvas" and CARDS code cards on it.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "corvane/core/store.hpp"

// Opens one store per project and stops at the first error with status 1, without undoing the
// projects before it.
int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 4) {
    std::cerr << "usage: corvane_seed_projects DATA_DIR PROJECTS CARDS\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  // atoi turns text that is no number into 0: no projects then means nothing written and status 0,
  // no cards means the canvas alone.
  const int projects = std::atoi(argv[2]);
  const int cards = std::atoi(argv[3]);
  const auto actor = protocol::Actor::human("web");
  for (int p = 0; p < projects; ++p) {
    auto store = core::Store::open(data_dir, protocol::ProjectId("prj_bench" + std::to_string(p)), std::nullopt);
    if (!store) {
      std::cerr << "error: " << store.error().message() << "\n";
      return 1;
    }
    std::vector<protocol::WorkspaceOp> ops;
    // The canvas goes into the list ahead of the cards, because their placements name it as
    // container.
    ops.push_back(protocol::WorkspaceOp::CreateObject{
        .id = protocol::ObjectId("obj_canvas"), .label = "Board", .content = protocol::CanvasContent{},
        .placement = protocol::PlacementRequest{.id = protocol::PlacementId("plc_canvas")}});
    for (int c = 0; c < cards; ++c) {
      const auto n = std::to_string(c);
      // Ids are numbered within a project, so `obj_card0` occurs in each one. Cards step by 10 and
      // are 100 wide, so they overlap: card 3 spans x 30 to 130, card 4 starts at 40.
      ops.push_back(protocol::WorkspaceOp::CreateObject{
          .id = protocol::ObjectId("obj_card" + n), .label = "card " + n,
          .content = protocol::CodeContent{"print(" + n + ")", "python"},
          .placement = protocol::PlacementRequest{
              .id = protocol::PlacementId("plc_card" + n), .container = protocol::ObjectId("obj_canvas"),
              .geometry = protocol::Geometry{.x = 10.0 * c, .y = 0, .width = 100, .height = 50}}});
    }
    // One call carries the whole project, CARDS + 1 operations: 4 for 3 cards.
    if (auto applied = store->apply_ops(actor, ops); !applied) {
      std::cerr << "error: " << applied.error().message() << "\n";
      return 1;
    }
  }
  return 0;
}
