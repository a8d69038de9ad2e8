// Writes two projects into a data directory for the tests and benchmarks that
// drive the real host: `corvane_host_seed DATA_DIR FILE [CARDS]`.
//   prj_a: canvas obj_canvas, folder obj_folder, a person's question
//          obj_asked, a text card obj_text, a file card obj_file showing FILE;
//          with CARDS, also an image card obj_image whose blob (the bytes
//          "a picture, seeded") lies in the blob directory, then CARDS text
//          cards obj_card_1... each created by a batch of its own;
//   prj_b: canvas obj_canvas_b.
#include <iostream>
#include <string>
#include <vector>

#include "corvane/core/store.hpp"

namespace {

using namespace corvane;
using protocol::ObjectId;
using protocol::PlacementId;
using protocol::PlacementRequest;
using protocol::WorkspaceOp;

WorkspaceOp card(std::string id, std::string label, protocol::ObjectContent content, std::string canvas) {
  return WorkspaceOp::CreateObject{
      .id = ObjectId(id), .label = std::move(label), .content = std::move(content),
      .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = ObjectId(std::move(canvas)),
                                    .geometry = protocol::Geometry{.x = 0, .y = 0, .width = 200, .height = 100}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: corvane_host_seed DATA_DIR FILE [CARDS]\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const auto person = protocol::Actor::human("web");
  auto a = core::Store::open(data_dir, protocol::ProjectId("prj_a"), std::nullopt);
  if (!a) {
    std::cerr << "error: " << a.error().message() << "\n";
    return 1;
  }
  auto b = core::Store::open(data_dir, protocol::ProjectId("prj_b"), std::nullopt);
  if (!b) {
    std::cerr << "error: " << b.error().message() << "\n";
    return 1;
  }
  std::vector<WorkspaceOp> ops;
  ops.push_back(WorkspaceOp::CreateObject{.id = ObjectId("obj_canvas"), .label = "Board",
                                          .content = protocol::CanvasContent{},
                                          .placement = PlacementRequest{.id = PlacementId("plc_canvas")}});
  ops.push_back(WorkspaceOp::CreateObject{.id = ObjectId("obj_folder"), .label = "Shelf",
                                          .content = protocol::FolderContent{},
                                          .placement = PlacementRequest{.id = PlacementId("plc_folder")}});
  ops.push_back(card("obj_asked", "Which?", protocol::QuestionContent{.prompt = "Which?", .options = {"x", "y"}},
                     "obj_canvas"));
  ops.push_back(card("obj_text", "Note", protocol::TextContent::markdown("hello"), "obj_canvas"));
  ops.push_back(card("obj_file", "File", protocol::FileContent{.path = argv[2]}, "obj_canvas"));
  if (auto applied = a->apply_ops(person, ops); !applied) {
    std::cerr << "error: " << applied.error().message() << "\n";
    return 1;
  }
  if (argc == 4) {
    auto picture = a->blobs().put("a picture, seeded", "image/png");
    if (!picture) {
      std::cerr << "error: the picture could not be stored\n";
      return 1;
    }
    std::vector<std::vector<WorkspaceOp>> batches;
    batches.push_back({card("obj_image", "Picture", protocol::ImageContent{.blob = *picture, .alt = std::nullopt},
                            "obj_canvas")});
    for (int i = 1, cards = std::stoi(argv[3]); i <= cards; ++i) {
      const std::string n = std::to_string(i);
      batches.push_back({card("obj_card_" + n, "Card " + n, protocol::TextContent::markdown("card " + n), "obj_canvas")});
    }
    for (const auto& batch : batches) {
      if (auto applied = a->apply_batch(person, batch, std::nullopt, protocol::BatchId::mint()); !applied) {
        std::cerr << "error: " << applied.error().message() << "\n";
        return 1;
      }
    }
  }
  const std::vector<WorkspaceOp> board{WorkspaceOp::CreateObject{
      .id = ObjectId("obj_canvas_b"), .label = "Other", .content = protocol::CanvasContent{},
      .placement = PlacementRequest{.id = PlacementId("plc_canvas_b")}}};
  if (auto applied = b->apply_ops(person, board); !applied) {
    std::cerr << "error: " << applied.error().message() << "\n";
    return 1;
  }
  return 0;
}
