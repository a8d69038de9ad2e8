/*
 * Runs the live-mode loop against a clock the test moves by hand, and checks when waiting edits
 * become a queued intent. A person's edit is held as pending and wakes the loop; once 800 ms pass
 * without another wake-up, the loop turns what is pending in a project into one intent. `Live`
 * owns the hub and the loop: a test calls `start()`, makes edits, moves time with `pass()`, and
 * reads `intents()` and `pending()`. Each step lets the io context settle before it returns, so a
 * check never races the loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub_sessions_support.hpp"

#include "corvane/host/hub/live_mode.hpp"

namespace corvane::host {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Op = WorkspaceOp;

// The live-mode loop running on a hub whose clock the test drives.
class Live {
 public:
  // `over_` reads `letters` before `letters_` moves from it. That holds because members are
  // initialised in the order they are declared, so `over_` must stay declared first.
  explicit Live(std::vector<std::string> letters = {"a"}, std::set<std::string> rootless = {})
      : over_(letters, {}, three_adapters(), rootless), letters_(std::move(letters)) {
    for (const auto& letter : letters_) {
      // A project without a default canvas still has a canvas for its card.
      if (rootless.contains(letter)) over_.apply("prj_" + letter, Actor::system(), {canvas(root_of(letter))});
      over_.apply("prj_" + letter, Actor::system(), {card_on("obj_card_" + letter, root_of(letter))});
    }
    over_.hub().live_mode().enabled.store(true);
    // Drops a wake-up the setup may have left, so that the loop starts with none waiting.
    over_.hub().live_mode().wake.try_take();
  }
  // The loop works on the hub, so it is cancelled and given the chance to unwind here, while
  // `over_` and `stop_` still exist. `loop_` is null if `start()` was never called.
  ~Live() {
    if (loop_ && !loop_->done) {
      stop_.emit(asio::cancellation_type::terminal);
      async::testing::settle(over_.io());
    }
  }

  void start() {
    loop_ = async::testing::spawn(over_.io(), over_.hub().live_mode().run(), &stop_);
    over_.settle();
  }
  // A person's edit in the project: a note on its card. Applying it wakes the
  // loop, as every such edit does.
  void edit(const std::string& letter) {
    // The counter keeps ids distinct within a test: the first edit in project a is `obj_note_a1`,
    // the next `obj_note_a2`.
    const auto id = "obj_note_" + letter + std::to_string(++notes_);
    over_.apply("prj_" + letter, Actor::human("web"),
                {Op::CreateObject{.id = ObjectId(id),
                                  .label = "note",
                                  .content = AnnotationContent{.target = ObjectId("obj_card_" + letter),
                                                               .text = "and this"}}});
    over_.settle();
  }
  // A wake-up with no new edit behind it, to tell what the signal does from what an edit does.
  void wake() {
    over_.hub().live_mode().note_human_edits();
    over_.settle();
  }
  void pass(std::chrono::milliseconds time) {
    // Advancing only makes timers due; settling then runs the loop's reaction, so its effects can
    // be read on return.
    over_.clock().advance(time);
    over_.settle();
  }
  // Turns live mode on: what waited in the project is queued 800 ms later,
  // and not before.
  void turn_on_then_expect(const std::string& letter, const std::vector<std::string>& queued) {
    over_.hub().live_mode().set(true);
    over_.settle();
    pass(799ms);
    EXPECT_TRUE(intents(letter).empty()) << "the quiet period counts from turning it on";
    pass(1ms);
    EXPECT_EQ(intents(letter), queued);
  }
  // The intents queued in the project, each as its kind and the number of
  // edits it carries.
  std::vector<std::string> intents(const std::string& letter) {
    return over_.read("prj_" + letter, [](const reducer::WorkspaceState& state) {
      std::vector<std::string> out;
      for (const auto& intent : state.intents) {
        const auto kind = json::to_text(intent->kind);
        // The kind is written as JSON text, quotes included, so the first and last characters are
        // cut: seven characters of `"edits"` become `edits`, and with one edit the entry reads
        // `edits 1`.
        out.push_back(kind.substr(1, kind.size() - 2) + " " + std::to_string(intent->edits.size()));
      }
      return out;
    });
  }
  // Edits that no intent has taken up yet; queuing an intent brings this down to 0.
  std::size_t pending(const std::string& letter) {
    return over_.read("prj_" + letter,
                      [](const reducer::WorkspaceState& state) { return state.pending_edits.size(); });
  }
  SessionHub& over() { return over_; }

 private:
  static std::string root_of(const std::string& letter) { return "obj_root_" + letter; }
  static Op card_on(const std::string& id, const std::string& canvas) {
    return Op::CreateObject{.id = ObjectId(id), .label = id, .content = TextContent{},
                            .placement = PlacementRequest{.id = PlacementId("plc_" + id), .container = ObjectId(canvas),
                                                          .geometry = Geometry{.width = 100, .height = 50}}};
  }

  SessionHub over_;
  std::vector<std::string> letters_;
  asio::cancellation_signal stop_;
  std::shared_ptr<async::testing::Outcome> loop_;
  int notes_ = 0;
};

TEST(HubLive, EditsBeforeTheFirstWakeUpWaitForIt) {
  Live live;
  live.edit("a");
  // Takes away the edit's own signal, leaving a pending edit that the loop has not been told
  // about. Five seconds then pass without an intent, which shows that the loop does not look for
  // edits by itself.
  live.over().hub().live_mode().wake.try_take();  // the wake-up came before the loop ran
  live.start();
  live.pass(5s);
  EXPECT_TRUE(live.intents("a").empty());
  EXPECT_EQ(live.pending("a"), 1u);

  live.wake();
  live.pass(799ms);
  EXPECT_TRUE(live.intents("a").empty()) << "still within the quiet period";
  live.pass(1ms);
  EXPECT_EQ(live.intents("a"), std::vector<std::string>{"edits 1"});
  EXPECT_EQ(live.pending("a"), 0u);
}

TEST(HubLive, ABurstOfEditsIsQueuedOnceAfterItsLastWakeUp) {
  Live live;
  live.start();
  live.edit("a");
  // Each gap of 500 ms is shorter than the 800 ms quiet period, so the wait begins anew every
  // time. One edit before the loop and ten inside it make the 11 carried by the single intent.
  for (int i = 0; i < 10; ++i) {  // a wake-up every 500 ms for 5 s
    live.pass(500ms);
    live.edit("a");
  }
  EXPECT_TRUE(live.intents("a").empty());
  live.pass(799ms);
  EXPECT_TRUE(live.intents("a").empty());
  live.pass(1ms);
  EXPECT_EQ(live.intents("a"), std::vector<std::string>{"edits 11"});
  live.pass(10s);
  EXPECT_EQ(live.intents("a").size(), 1u) << "one pass per quiet period";
}

TEST(HubLive, TheSpeakerIsThePersonThroughTheClientLive) {
  Live live;
  live.start();
  live.edit("a");
  live.pass(800ms);
  // Read from the log on disk, because the actor is recorded on the event. The edit came from
  // client "web", yet the intent must name client "live".
  auto log = host_core::testing::log_at(live.over().data_dir());
  const auto events = log.read_visible(ProjectId("prj_a"));
  ASSERT_TRUE(events);
  std::vector<std::string> queued_by;
  for (const auto& event : *events) {
    if (std::holds_alternative<EventPayload::IntentQueued>(event.payload)) {
      queued_by.push_back(json::to_text(event.actor));
    }
  }
  EXPECT_EQ(queued_by, std::vector<std::string>{R"({"actor":"human","client":"live"})"});
}

TEST(HubLive, NothingIsQueuedWhileLiveModeIsOff) {
  Live live;
  // Stored directly and not through `set(false)`, so the loop starts with live mode already off.
  live.over().hub().live_mode().enabled.store(false);
  live.start();
  live.edit("a");
  live.pass(800ms);
  EXPECT_TRUE(live.intents("a").empty());
  EXPECT_EQ(live.pending("a"), 1u);

  // Turning it on wakes the loop; the edits that waited go 800 ms later.
  live.turn_on_then_expect("a", {"edits 1"});
}

TEST(HubLive, TurningLiveModeOffWhileSettlingQueuesNothing) {
  Live live;
  live.start();
  live.edit("a");
  live.pass(400ms);
  live.over().hub().live_mode().set(false);
  // 400 ms and 400 ms add up to the moment the intent would have been queued had live mode stayed
  // on.
  live.pass(400ms);
  EXPECT_TRUE(live.intents("a").empty());

  // An edit while it is off waits with the one before; turning it on again
  // queues both 800 ms later.
  live.edit("a");
  live.pass(800ms);
  EXPECT_TRUE(live.intents("a").empty());
  EXPECT_EQ(live.pending("a"), 2u);
  live.turn_on_then_expect("a", {"edits 2"});
}

TEST(HubLive, AProjectThatCannotTakeItsIntentDoesNotHoldTheOthersBack) {
  CapturedLog log;
  // Project a has a canvas for its card but no default one, so its intent is refused. Its edit
  // stays pending, and b must be served in the same pass.
  Live live({"a", "b"}, {"a"});
  live.start();
  live.edit("a");
  live.edit("b");
  live.pass(800ms);
  EXPECT_TRUE(live.intents("a").empty());
  EXPECT_EQ(live.pending("a"), 1u);
  EXPECT_EQ(live.intents("b"), std::vector<std::string>{"edits 1"});
  EXPECT_NE(log.text().find("warning live mode could not queue edits err=containment invariant violated: an intent is "
                            "spoken in a canvas, and this project has no default one; name the canvas project=prj_a"),
            std::string::npos)
      << log.text();
}

TEST(HubLive, TheIntentGoesToTheSoleBindingOfTheDefaultCanvas) {
  for (const int bindings : {0, 1, 2}) {
    Live live;
    for (int i = 0; i < bindings; ++i) {
      live.over().apply("prj_a", Actor::system(),
                        {Op::BindAgent{.id = BindingId("b" + std::to_string(i)), .canvas = ObjectId("obj_root_a")}});
    }
    live.start();
    live.edit("a");
    live.pass(800ms);
    const auto binding = live.over().read("prj_a", [](const reducer::WorkspaceState& state) {
      // The made-up id "none" stands for a wrong number of intents. It equals neither `b0` nor
      // `nullopt`, so a missing intent cannot pass as one without a binding.
      return state.intents.size() == 1 ? state.intents[0].binding : std::optional<BindingId>(BindingId("none"));
    });
    // Only a single binding is an unambiguous target; with none or two the intent carries no
    // binding.
    EXPECT_EQ(binding, bindings == 1 ? std::optional(BindingId("b0")) : std::nullopt) << bindings;
  }
}

TEST(HubLive, EditsAfterAPassMakeOneMorePass) {
  Live live;
  live.start();
  live.edit("a");
  live.pass(800ms);
  ASSERT_EQ(live.intents("a").size(), 1u);
  // The pass is over; two edits and a wake-up now count as one more pass.
  live.edit("a");
  // This second signal comes at the same clock time as the edit's, so both fall into one quiet
  // period. The further 10 s below show that it leaves no third intent behind.
  live.wake();
  live.pass(800ms);
  EXPECT_EQ(live.intents("a").size(), 2u);
  live.pass(10s);
  EXPECT_EQ(live.intents("a").size(), 2u);
}

}  // namespace
}  // namespace corvane::host
