// Generated sequences through the store: batches drawn against the store's
// own state, with undos and redos as the store plans them, and now and then
// the store closed and opened again. A reopened store holds what the live
// one held: the state, the undo and redo ledger, and every batch that
// logged an event of the project.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/store.hpp"
#include "generator.hpp"
#include "store_model.hpp"
#include "support.hpp"

namespace corvane::core::sequences {
namespace {

using protocol::BatchId;
using reducer::generator::kProject;
using reducer::generator::SeededChoices;
using reducer::generator::World;
using testing::ScratchDir;

Store reopen(const ScratchDir& scratch) {
  auto store = Store::open(scratch.path(), kProject, reducer::generator::kRoot);
  EXPECT_TRUE(store) << store.error().message();
  return std::move(*store);
}

std::string difference(const Store& live, const Store& reopened, const std::vector<BatchId>& logged) {
  if (!(reopened.state() == live.state())) return "the state";
  if (!(reopened.ledger() == live.ledger())) return "the undo and redo ledger";
  for (const BatchId& batch : logged) {
    if (!reopened.batches().contains(batch)) return "the batch " + std::string(batch.text()) + " is not known";
  }
  return "";
}

TEST(StoreSequences, AReopenedStoreHoldsWhatTheLiveOneHeld) {
  std::size_t applied = 0, undone = 0, redone = 0;
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    ScratchDir scratch;
    Store store = reopen(scratch);
    SeededChoices choices(seed);
    World world(choices);
    world.state() = store.state();
    std::vector<BatchId> logged;
    for (int step = 0; step < 240; ++step) {
      const std::string at = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
      const std::size_t what = choices.below(10);
      std::optional<AppliedBatch> done;
      if (what < 7) {
        std::vector<protocol::WorkspaceOp> batch;
        if (what < 3) {
          if (auto op = world.build_step()) batch.push_back(std::move(*op));
        } else {
          batch = world.propose_batch();
        }
        if (batch.empty()) continue;
        if (auto taken = store.apply_batch(world.actor(), batch, std::nullopt, BatchId::mint())) {
          done = std::move(*taken);
          ++applied;
        }
      } else {
        const bool undo = what < 9;
        auto plan = undo ? store.plan_undo() : store.plan_redo();
        if (!plan) continue;
        if (auto taken = store.apply_batch(protocol::Actor::human("web"), plan->ops, plan->cause, std::nullopt)) {
          done = std::move(*taken);
          ++(undo ? undone : redone);
        }
      }
      if (done && std::ranges::any_of(done->events, [](const auto& event) { return event.project == kProject; })) {
        logged.push_back(done->batch);
      }
      ASSERT_EQ(reducer::store_model::inconsistency(store.state()), "") << at;
      world.state() = store.state();
      if (step % 40 == 39) {
        Store again = reopen(scratch);
        ASSERT_EQ(difference(store, again, logged), "") << at << ": a reopened store holds another";
        store = std::move(again);
      }
    }
  }
  // The sequences reach what they are for.
  EXPECT_GT(applied, 300u);
  EXPECT_GT(undone, 30u);
  EXPECT_GT(redone, 10u);
}

}  // namespace
}  // namespace corvane::core::sequences
