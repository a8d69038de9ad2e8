// Properties of the reducer over generated projects: every inverse takes
// its operation back, replaying a log is deterministic (also from a
// checkpoint taken midway), a refused batch leaves the state it was given
// untouched, and every accepted batch leaves a state that holds and reads
// back. The projects come from the seeded generator (generator.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/json/json.hpp"
#include "corvane/reducer/checkpoint.hpp"
#include "corvane/reducer/inverse.hpp"
#include "corvane/reducer/state.hpp"
#include "generator.hpp"
#include "store_model.hpp"

namespace corvane::reducer {
namespace property_test {

using namespace protocol;
using namespace store_model;
using generator::Kind;
using generator::kKindNames;
using generator::kKinds;
using generator::kProject;
using generator::kRoot;
using generator::SeededChoices;
using generator::World;
using Op = WorkspaceOp;
using Ops = std::vector<WorkspaceOp>;

// ---------------------------------------------------------------------------
// The properties.

TEST(ReducerProperties, EveryInverseTakesItsOperationBack) {
  std::array<int, kKinds> undone{};
  std::array<int, kKinds> refused{};
  // The first failure of each kind, so one run shows every kind that fails.
  std::array<std::string, kKinds> failure{};
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SeededChoices choices(seed);
    World world(choices);
    world.grow(160);
    for (int trial = 0; trial < 250; ++trial) {
      const auto k = static_cast<std::size_t>(trial) % kKinds;
      if (!generator::has_inverse(static_cast<Kind>(k))) continue;
      const std::optional<Op> op = world.propose(static_cast<Kind>(k));
      if (!op) continue;
      const auto fail = [&](std::string what) {
        if (failure[k].empty()) {
          failure[k] = "seed " + std::to_string(seed) + ": " + json::to_text(*op) + "\n" + what;
        }
      };
      const WorkspaceState before = world.state();
      WorkspaceState state = before;
      auto done = apply_batch(state, {*op}, world.actor(), world.log());
      if (!done) {
        ++refused[k];
        continue;
      }
      if (!done->inverse) {
        fail("no inverse");
        continue;
      }
      const WorkspaceState after = state;
      // Applied as the store applies an undo: giving back, so a card that
      // points at an object gone since comes back pointing at it.
      auto undo = apply_compensation(state, *done->inverse, world.actor(), world.log());
      if (!undo) {
        fail("undo:\n" + show(*done->inverse) + "refused: " + undo.error().message());
        continue;
      }
      const std::string expected = normal_form(before);
      const std::string found = normal_form(state);
      if (found != expected) {
        fail("undo:\n" + show(*done->inverse) + "differs:\n" + difference(expected, found));
        continue;
      }
      ++undone[k];
      // Carry on from the operation's state now and then, so the project
      // keeps changing under the trials.
      world.state() = (trial % 3 == 0) ? after : state;
    }
  }
  for (std::size_t k = 0; k < kKinds; ++k) {
    if (!generator::has_inverse(static_cast<Kind>(k))) continue;
    EXPECT_EQ(failure[k], "") << kKindNames[k];
    EXPECT_GT(undone[k], 0) << kKindNames[k] << " was never undone (" << refused[k] << " refused)";
  }
}

// The log of a grown project with undos in it.
std::vector<WorkspaceEvent> grown_log(std::uint32_t seed) {
  SeededChoices choices(seed);
  World world(choices);
  world.grow(200);
  for (int trial = 0; trial < 60; ++trial) {
    const std::optional<Op> op = world.propose(static_cast<Kind>(trial % kKinds));
    if (!op) continue;
    auto done = apply_batch(world.state(), {*op}, world.actor(), world.log());
    if (done && done->inverse && trial % 2 == 0) (void)apply_batch(world.state(), *done->inverse, world.actor(), world.log());
  }
  return world.log().events;
}

WorkspaceState replay(const std::vector<WorkspaceEvent>& events, std::size_t from, WorkspaceState state) {
  for (std::size_t i = from; i < events.size(); ++i) (void)state.apply(events[i]);
  return state;
}

TEST(ReducerProperties, ReplayIsDeterministic) {
  for (std::uint32_t seed = 11; seed <= 13; ++seed) {
    const std::vector<WorkspaceEvent> events = grown_log(seed);
    ASSERT_GT(events.size(), 100u);
    const WorkspaceState first = replay(events, 0, WorkspaceState::empty(kProject, kRoot));
    const WorkspaceState second = replay(events, 0, WorkspaceState::empty(kProject, kRoot));
    EXPECT_TRUE(first == second) << "seed " << seed;
    const std::int64_t last = events.back().seq;
    EXPECT_EQ(StateCheckpoint::of(first, last).to_json(), StateCheckpoint::of(second, last).to_json());

    // Seeded from a checkpoint taken midway, written and read back.
    const std::size_t middle = events.size() / 2;
    const WorkspaceState halfway = replay({events.begin(), events.begin() + middle}, 0,
                                          WorkspaceState::empty(kProject, kRoot));
    auto read = StateCheckpoint::from_json(StateCheckpoint::of(halfway, events[middle - 1].seq).to_json());
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->self_consistent());
    const WorkspaceState resumed = replay(events, middle, std::move(*read).into_state());
    EXPECT_TRUE(resumed == first) << "seed " << seed;
    EXPECT_EQ(StateCheckpoint::of(resumed, last).to_json(), StateCheckpoint::of(first, last).to_json());
  }
}

// A replay keeps no record of what each event changed; the state it leaves
// is the one applying the events live leaves, after every event.
TEST(ReducerProperties, ReplayWithoutARecordLeavesTheStateApplyingLeaves) {
  for (std::uint32_t seed = 11; seed <= 13; ++seed) {
    const std::vector<WorkspaceEvent> events = grown_log(seed);
    WorkspaceState live = WorkspaceState::empty(kProject, kRoot);
    WorkspaceState replayed = WorkspaceState::empty(kProject, kRoot);
    for (const WorkspaceEvent& event : events) {
      (void)live.apply(event);
      replayed.replay(event);
      ASSERT_TRUE(replayed == live) << "seed " << seed << " at " << json::to_text(event);
    }
    EXPECT_EQ(normal_form(replayed), normal_form(live)) << "seed " << seed;
  }
}

TEST(ReducerProperties, ARefusedBatchLeavesTheStateUntouched) {
  SeededChoices choices(21);
  World world(choices);
  world.grow(150);
  WorkspaceState& state = world.state();
  const WorkspaceState kept = state;
  const std::string kept_text = StateCheckpoint::of(state, 0).to_json();

  int refused = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Some valid operations, then one that a rule refuses.
    Ops batch;
    for (int i = 0; i < 3; ++i) {
      if (auto op = world.propose(static_cast<Kind>((trial * 3 + i) % kKinds))) batch.push_back(*op);
    }
    switch (trial % 3) {
      case 0: batch.push_back(Op::RemovePlacement{.id = PlacementId("plc_nowhere")}); break;
      case 1: batch.push_back(Op::Ungroup{.group = kRoot}); break;
      default: {  // valid alone, refused by the batch check: the root loses its only placement
        for (const PlacementId& id : state.placements_of(kRoot)) batch.push_back(Op::RemovePlacement{.id = id});
      }
    }
    const Log log_before = world.log();
    auto landed = apply_batch(state, batch, world.actor(), world.log());
    ASSERT_FALSE(landed.has_value()) << show(batch);
    ++refused;
    EXPECT_EQ(world.log().events.size(), log_before.events.size());
  }
  EXPECT_EQ(refused, 40);
  EXPECT_TRUE(state == kept);
  EXPECT_EQ(StateCheckpoint::of(state, 0).to_json(), kept_text);
}

TEST(ReducerProperties, EveryAcceptedBatchLeavesAStateThatHoldsAndReadsBack) {
  // Each seed grows a project, then proposes bounded batches; a finding is
  // kept once per kind of check, with the seed and the batch that showed it.
  std::map<std::string, std::string> findings;
  const auto note = [&findings](const std::string& check, std::uint32_t seed, const Ops& batch,
                                const std::string& what) {
    if (what.empty() || findings.contains(check)) return;
    findings[check] = "seed " + std::to_string(seed) + ", batch:\n" + show(batch) + what;
  };
  int accepted = 0, refused = 0, undone = 0;
  for (std::uint32_t seed = 101; seed <= 104; ++seed) {
    SeededChoices choices(seed);
    World world(choices);
    world.grow(60);
    for (int step = 0; step < 150; ++step) {
      const Ops batch = world.propose_batch();
      if (batch.empty()) continue;
      const WorkspaceState before = world.state();
      auto landed = apply_batch(world.state(), batch, world.actor(), world.log());
      if (!landed) {
        ++refused;
        if (!(world.state() == before)) note("refusal", seed, batch, "a refused batch changed the state");
        continue;
      }
      ++accepted;
      const WorkspaceState& after = world.state();
      note("consistency", seed, batch, inconsistency(after));
      note("written and read back", seed, batch, written_and_read(after, world.log().next_seq - 1));
      if (!landed->inverse) continue;
      WorkspaceState undoing = after;
      Log scratch = world.log();
      // Applied as the store applies an undo: giving back, so a reference
      // whose object went comes back with the card that held it.
      auto undo = apply_compensation(undoing, *landed->inverse, world.actor(), scratch);
      if (!undo) {
        note("undo applies", seed, batch, "undo:\n" + show(*landed->inverse) + "refused: " + undo.error().message());
        continue;
      }
      const std::string expected = normal_form(before), found = normal_form(undoing);
      if (found != expected) {
        note("undo restores", seed, batch, "undo:\n" + show(*landed->inverse) + "differs:\n" + difference(expected, found));
        continue;
      }
      note("consistency after undo", seed, batch, inconsistency(undoing));
      ++undone;
      // Now and then carry on from the undone state.
      if (step % 4 == 0) {
        world.state() = std::move(undoing);
        world.log() = std::move(scratch);
      }
    }
  }
  for (const auto& [check, finding] : findings) ADD_FAILURE() << check << ": " << finding;
  // The generator reaches every branch: enough batches land, are refused
  // and are undone.
  EXPECT_GT(accepted, 200);
  EXPECT_GT(refused, 20);
  EXPECT_GT(undone, 100);
}

}  // namespace property_test
}  // namespace corvane::reducer
