/*
 * Drives the setup run through a scripted World and checks its outcome, the views it showed, the
 * calls it made and the seconds it waited. A test overwrites just the answer queues it cares
 * about, and the defaults lead to a connected agent. Answers are taken in order and the last one
 * repeats, so one refusal can stand for endless refusals. The person's acts are handed to run() up
 * front, and an empty list acts as a closed channel. Smaller tests pin the JSON of views and acts,
 * the sorting of start refusals and the closing of the act channel.
 */
#include "corvane/app/setup.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "corvane/json/json.hpp"
#include "corvane/log/log.hpp"
#include "setup_world.hpp"

namespace corvane::app::testing {
namespace {

using setup::StartRefusal;
using setup::destination::Gone;
namespace outcome = setup::outcome;

// The sentences of the page, as the person reads them.
const std::string kExpired = "This setup has expired. Start it again from your canvas.";
// Shown for an unreachable service at the link, account and start steps alike. The cause that came
// with the error, such as "timed out", is kept off the page.
const std::string kUnreachable = "Corvane couldn't be reached. Check your internet connection, then try again.";
// Serves two failures of the start step: a lend that failed, and a start still refused as plugging
// when its window runs out.
const std::string kNoWorkspace =
    "This computer couldn't connect to your workspace. Check your internet connection, then try again.";
// For a start that was accepted but brought no session within the connect window.
const std::string kNotConnected = "The agent started but didn't connect. Try again.";

View preparing(Activity activity) { return screen::Preparing{"claude", activity}; }
// Pass std::nullopt for a failure while reading the face: until the face is read, no runtime is
// known to the view.
View failed(Step step, std::string message, std::optional<std::string> runtime = "claude") {
  return screen::Failed{std::move(runtime), step, std::move(message)};
}
View paused() { return screen::Paused{"claude"}; }
View starting() { return screen::Starting{"claude"}; }
View done() { return screen::Done{"claude"}; }

// The views of a run that reaches the start with everything ready.
std::vector<View> views_to_start() {
  // The first checking view follows the face, the second goes with the readiness check before the
  // claim. checking_sign_in comes once the claim and the destination have answered. Of the two
  // starting views, a retry of a refused start repeats just one.
  return {preparing(Activity::checking), preparing(Activity::checking), preparing(Activity::checking_sign_in),
          starting(), starting()};
}

// Outcomes are compared as debug text, so one string covers both the kind of outcome and the
// values inside it.
std::string debug(const Ran& ran) { return setup::debug(ran.outcome); }

// The claim ends up holding the live session even when it arrived without one. That is why the
// same text fits a run that started the agent and a run that found it already running.
const std::string kConnected =
    "Connected(Claimed { runtime: \"claude\", project: \"prj_cloud001\", canvas: \"obj_canvas01\", binding: "
    "\"bnd_1\", surface: Browser, session: Some(SessionId(\"ses_live\")) }, SessionId(\"ses_live\"))";

TEST(SetupViews, AreWrittenAsTheSetupPageReadsThem) {
  struct Case {
    View view;
    std::string text;
  };
  // An absent runtime or message is written as null, not left out, and activities of several words
  // are joined by hyphens.
  const std::vector<Case> cases = {
      {screen::Preparing{"claude", Activity::fetching_support},
       R"({"screen":"preparing","runtime":"claude","activity":"fetching-support"})"},
      {screen::Preparing{"codex", Activity::waiting_for_sign_in},
       R"({"screen":"preparing","runtime":"codex","activity":"waiting-for-sign-in"})"},
      {screen::Failed{std::nullopt, Step::link, kUnreachable},
       R"({"screen":"failed","runtime":null,"step":"link","message":")" + kUnreachable + R"("})"},
      {screen::Failed{"claude", Step::install, "x"}, R"({"screen":"failed","runtime":"claude","step":"install","message":"x"})"},
      {screen::Paused{std::nullopt}, R"({"screen":"paused","runtime":null})"},
      {screen::Confirm{"claude", "WDJB-MJHT"}, R"({"screen":"confirm","runtime":"claude","code":"WDJB-MJHT"})"},
      {screen::Provider{"claude", std::nullopt}, R"({"screen":"provider","runtime":"claude","message":null})"},
      {screen::Provider{"claude", "it said no"}, R"({"screen":"provider","runtime":"claude","message":"it said no"})"},
      {screen::ProviderWaiting{"claude"}, R"({"screen":"provider-waiting","runtime":"claude"})"},
      {screen::Starting{"claude"}, R"({"screen":"starting","runtime":"claude"})"},
      {screen::Unavailable{std::nullopt, kExpired},
       R"({"screen":"unavailable","runtime":null,"message":")" + kExpired + R"("})"},
      {screen::Done{"claude"}, R"({"screen":"done","runtime":"claude"})"},
  };
  // Compared as exact text, so the order of the keys counts as well as their values.
  for (const auto& c : cases) EXPECT_EQ(json::to_text(c.view), c.text);
}

// Words match by exact case and only as a bare JSON string: an object holding the word, or a
// number, gives no act.
TEST(SetupActs, ReadOnlyTheThreeWords) {
  EXPECT_EQ(json::from_text<Act>(R"("retry")"), Act::retry);
  EXPECT_EQ(json::from_text<Act>(R"("later")"), Act::later);
  EXPECT_EQ(json::from_text<Act>(R"("continue")"), Act::continue_);
  for (const char* other : {R"("Retry")", R"("stop")", R"({"act":"retry"})", "1"}) {
    EXPECT_FALSE(json::from_text<Act>(other)) << other;
  }
}

TEST(SetupRun, ConnectsAnAgentFromItsAttempt) {
  World world;
  auto ran = world.run();
  EXPECT_EQ(debug(ran), kConnected);
  auto views = views_to_start();
  views.push_back(done());
  EXPECT_EQ(world.shell.views, views);
  // The order matters here. Readiness is asked once before the claim, to prepare the runtime, and
  // once after the destination, to check the provider's sign-in. The lend comes before the bind
  // and the bind before the start. The last two destination calls are the wait for a session: the
  // first finds none, the second finds ses_live.
  EXPECT_EQ(world.calls, (Calls{"face " + std::string(kAttempt), "readiness claude", "claim with bearer-held",
                                "destination", "readiness claude", "lend prj_cloud001 with bearer-held", "bind bnd_1",
                                "start", "destination", "destination", "complete ses_live",
                                "finished obj_canvas01 with bearer-held session ses_live"}));
  // One pause between the two session checks.
  EXPECT_EQ(ran.pauses, 1);
  EXPECT_EQ(ran.waited, 1s);
}

TEST(SetupRun, AFaceThatHasExpiredEndsAtOnceWithoutARuntime) {
  World world;
  // The final flag marks the face as expired although its state still reads "open"; the flag alone
  // has to end the run.
  world.attempts.faces = {setup::AttemptFace{kAttempt, "claude", "open", true}};
  auto ran = world.run();
  EXPECT_EQ(debug(ran), "Unavailable(\"" + kExpired + "\")");
  // The runtime stays null even though the face names claude, and no checking view comes first.
  EXPECT_EQ(world.shell.views, (std::vector<View>{screen::Unavailable{std::nullopt, kExpired}}));
  EXPECT_EQ(world.calls, (Calls{"face " + std::string(kAttempt)}));
}

TEST(SetupRun, FaceErrorsFailTheLinkStepUntilThePersonTriesAgain) {
  struct Case {
    AttemptError error;
    std::string message;
  };
  // Only unreachable gets a sentence of its own among these. The other kinds appear in their debug
  // form at this step, with inner quotes escaped; the claim step has sentences for the same kinds.
  const std::vector<Case> cases = {
      {AttemptError::unreachable("connection refused"), kUnreachable},
      {AttemptError::of(AttemptError::Kind::guest), "Guest"},
      {AttemptError::of(AttemptError::Kind::other_computer), "OtherComputer"},
      {AttemptError::of(AttemptError::Kind::expired), "Expired"},
      {AttemptError::refused("the router said \"busy\""), R"(Refused("the router said \"busy\""))"},
  };
  for (const auto& c : cases) {
    // On a failed view, retry and continue mean the same: take the step again.
    for (const Act again : {Act::retry, Act::continue_}) {
      World world;
      world.attempts.faces = {std::unexpected(c.error), face_of()};
      auto ran = world.run({again});
      EXPECT_EQ(debug(ran), kConnected) << c.message;
      // Stops the test here if the run ended early, since the next lines index into the views.
      ASSERT_GE(world.shell.views.size(), 2u);
      EXPECT_EQ(world.shell.views[0], failed(Step::link, c.message, std::nullopt)) << c.message;
      EXPECT_EQ(world.shell.views[1], preparing(Activity::checking)) << c.message;
      // Two faces taken means the retry read the face anew and did not reuse the first error.
      EXPECT_EQ(world.attempts.faces.taken, 2u) << c.message;
    }
  }
}

TEST(SetupRun, AnUnknownLinkEndsUnavailable) {
  World world;
  // Unlike the other face errors, not_found offers no retry: the run ends at once, with no failed
  // view before it.
  world.attempts.faces = {std::unexpected(AttemptError::of(AttemptError::Kind::not_found))};
  auto ran = world.run();
  const std::string message = "This setup link isn't one Corvane knows. Start again from your canvas.";
  EXPECT_EQ(debug(ran), "Unavailable(\"" + message + "\")");
  EXPECT_EQ(world.shell.views, (std::vector<View>{screen::Unavailable{std::nullopt, message}}));
}

TEST(SetupRun, LaterOrAClosedChannelOnAFailedViewEndsPaused) {
  for (const bool closed : {false, true}) {
    World world;
    world.attempts.faces = {std::unexpected(AttemptError::unreachable("no route"))};
    // An empty list of acts closes the channel. A closed channel must count as later, or the run
    // would wait for an answer that can't come.
    auto ran = world.run(closed ? std::vector<Act>{} : std::vector<Act>{Act::later});
    EXPECT_EQ(debug(ran), "Paused");
    EXPECT_EQ(world.shell.views,
              (std::vector<View>{failed(Step::link, kUnreachable, std::nullopt), screen::Paused{std::nullopt}}));
  }
}

TEST(SetupRun, PreparesTheRuntimeShowingEachStepOfItsProgress) {
  World world;
  // The first two answers belong to the preparation, one for each try. The third answers the
  // sign-in check after the claim, so a preparation that succeeds is not followed by a readiness
  // question of its own.
  world.prerequisites.readiness_answers = {Readiness::needs_install, Readiness::needs_install, Readiness::ready};
  // Each answer holds the activities to report, then the result, where an empty result is success.
  // Activities reported before a failure are still shown: two appear ahead of "no disk".
  world.prerequisites.preparations = {
      StepAnswer{{Activity::fetching_support, Activity::verifying_support}, std::unexpected(Failure{"no disk", false})},
      StepAnswer{{Activity::installing}, {}},
  };
  auto ran = world.run({Act::retry});
  EXPECT_EQ(debug(ran), kConnected);
  const std::vector<View> first = {
      preparing(Activity::checking),          preparing(Activity::checking),
      preparing(Activity::fetching_support),  preparing(Activity::verifying_support),
      failed(Step::install, "no disk"),       preparing(Activity::checking),
      preparing(Activity::installing),        preparing(Activity::checking_sign_in),
  };
  ASSERT_GE(world.shell.views.size(), first.size());
  // Only the opening views are compared, as the rest of the run is covered by its outcome.
  EXPECT_EQ(std::vector<View>(world.shell.views.begin(), world.shell.views.begin() + first.size()), first);
}

TEST(SetupRun, PreparationEndsByWhatThePrerequisitesSay) {
  struct Case {
    std::expected<Readiness, std::string> readiness;
    StepAnswer preparation;
    std::string outcome;
    View last;
  };
  const std::string unsupported = "This agent can't be set up on this computer.";
  // Unsupported ends the run without using the queued later. A cancelled preparation and an
  // unreadable readiness both end paused, and only the last view is checked for them.
  const std::vector<Case> cases = {
      {Readiness::unsupported, {}, "Unavailable(\"" + unsupported + "\")", screen::Unavailable{"claude", unsupported}},
      {Readiness::needs_install, StepAnswer{{}, std::unexpected(Failure::cancelled())}, "Paused", paused()},
      {std::unexpected(std::string("whether claude is signed in could not be read: boom")), {}, "Paused", paused()},
  };
  for (const auto& c : cases) {
    World world;
    world.prerequisites.readiness_answers = {c.readiness};
    world.prerequisites.preparations = {c.preparation};
    auto ran = world.run({Act::later});
    EXPECT_EQ(debug(ran), c.outcome);
    EXPECT_EQ(world.shell.views.back(), c.last);
  }
}

TEST(SetupRun, SignsInWhenNoBearerIsHeldAndTriesAgainOnlyWhenAsked) {
  World world;
  // Without a held bearer the run has to sign in before it can claim.
  world.account.held.reset();
  world.account.sign_ins = {
      SignInAnswer{"WDJB-MJHT", std::unexpected(setup::SignInError::declined())},
      SignInAnswer{"KQXR-TTVA", Bearer("bearer-new")},
  };
  auto ran = world.run({Act::retry});
  ASSERT_TRUE(std::holds_alternative<outcome::Connected>(ran.outcome)) << debug(ran);
  // A retry repeats the sign-in alone: a new code is shown, with no further checking view. After
  // the second code is confirmed the run goes on to the claim and then to checking_sign_in.
  const std::vector<View> expected = {
      preparing(Activity::checking),
      preparing(Activity::checking),
      screen::Confirm{"claude", "WDJB-MJHT"},
      failed(Step::account, "This computer wasn't connected. You can try again whenever you're ready."),
      screen::Confirm{"claude", "KQXR-TTVA"},
      preparing(Activity::checking_sign_in),
  };
  ASSERT_GE(world.shell.views.size(), expected.size());
  EXPECT_EQ(std::vector<View>(world.shell.views.begin(), world.shell.views.begin() + expected.size()), expected);
  // Once for each code, so the retry opens the page again.
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "open https://router.test/device"), 2);
  // The claim must carry the bearer that was just obtained.
  EXPECT_NE(std::find(world.calls.begin(), world.calls.end(), "claim with bearer-new"), world.calls.end());
}

TEST(SetupRun, SignInFailuresShowTheirSentence) {
  struct Case {
    setup::SignInError error;
    std::optional<std::string> message;  // none: the run ends paused at once
  };
  const std::vector<Case> cases = {
      {setup::SignInError::unreachable("https://router.test", "timed out"), kUnreachable},
      {setup::SignInError::failed("the router refused the code: invalid_client"),
       "the router refused the code: invalid_client"},
      {setup::SignInError::expired(), "The code expired before it was confirmed. Try again for a new one."},
      {setup::SignInError::stopped(), std::nullopt},
  };
  for (const auto& c : cases) {
    World world;
    world.account.held.reset();
    // No code is given, so no confirm view appears and the view before the pause is either the
    // failure or the earlier checking view.
    world.account.sign_ins = {SignInAnswer{std::nullopt, std::unexpected(c.error)}};
    auto ran = world.run({Act::later});
    EXPECT_EQ(debug(ran), "Paused") << c.error.what();
    if (c.message) {
      EXPECT_EQ(world.shell.views.end()[-2], failed(Step::account, *c.message)) << c.error.what();
    } else {
      // Being stopped is not shown as a failure: paused follows the last checking view directly.
      EXPECT_EQ(world.shell.views.end()[-2], preparing(Activity::checking)) << c.error.what();
    }
    EXPECT_EQ(world.shell.views.back(), paused());
  }
}

TEST(SetupRun, ClaimErrorsEndUnavailableOrFailTheLinkStep) {
  struct Case {
    AttemptError error;
    std::string message;
    bool ends;  // unavailable at once, or failed("link") and a wait
  };
  // The face was already read by now, so not_found no longer means an unknown link; its sentence
  // speaks of a different account. Four kinds end the run, while unreachable and refused can be
  // tried again. A refusal's own text is shown as it came, without the debug wrapping seen at the
  // face.
  const std::vector<Case> cases = {
      {AttemptError::of(AttemptError::Kind::not_found),
       "This setup was started by a different Corvane account. Sign in with the account you used on your canvas, "
       "or start again from there.",
       true},
      {AttemptError::of(AttemptError::Kind::guest), "Sign in to your Corvane account to connect this computer.", true},
      {AttemptError::of(AttemptError::Kind::other_computer), "This setup is being finished on another computer.", true},
      {AttemptError::of(AttemptError::Kind::expired), kExpired, true},
      {AttemptError::unreachable("reset by peer"), kUnreachable, false},
      {AttemptError::refused("this attempt was withdrawn"), "this attempt was withdrawn", false},
  };
  for (const auto& c : cases) {
    World world;
    // The second answer is a good claim. It is taken only when the error allows a retry, which the
    // taken counts below tell apart.
    world.attempts.claims = {std::unexpected(c.error), claimed_of()};
    auto ran = world.run({Act::continue_});
    if (c.ends) {
      // The outcome's debug text quotes its message, so the expected sentence goes through the
      // same quoting.
      EXPECT_EQ(debug(ran), "Unavailable(" + protocol::debug_quoted(c.message) + ")");
      EXPECT_EQ(world.shell.views.back(), (View{screen::Unavailable{"claude", c.message}}));
      EXPECT_EQ(world.attempts.claims.taken, 1u);
    } else {
      EXPECT_EQ(debug(ran), kConnected);
      // Index 2 comes right after the two checking views, so the claim failed before any sign-in
      // check was shown.
      EXPECT_EQ(world.shell.views[2], failed(Step::link, c.message));
      EXPECT_EQ(world.attempts.claims.taken, 2u);
    }
  }
}

TEST(SetupRun, AnAgentAlreadyRunningGoesStraightToTheCompletion) {
  // The live session can be learned from the claim itself or from the first look at the
  // destination. Both must skip the lend, the bind and the start, since starting would act on an
  // agent that already runs.
  for (const bool at_claim : {true, false}) {
    World world;
    if (at_claim) {
      world.attempts.claims = {claimed_of("ses_live")};
    } else {
      world.workspace.destinations = {found(true, "ses_live")};
    }
    auto ran = world.run();
    EXPECT_EQ(debug(ran), kConnected);
    const Calls tail = {"complete ses_live", "finished obj_canvas01 with bearer-held session ses_live"};
    // Walking from the back compares just the last two calls, because the calls before them may
    // differ between the two cases.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), world.calls.rbegin()));
    for (const char* never : {"lend prj_cloud001 with bearer-held", "bind bnd_1", "start"}) {
      EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), never), 0) << never;
    }
    EXPECT_EQ(world.shell.views.back(), done());
    // With the session already known there is nothing to wait for.
    EXPECT_EQ(ran.pauses, 0);
  }
}

TEST(SetupRun, ADestinationThatIsGoneOrUnreachable) {
  World gone;
  // A canvas that is gone can't be helped by trying again, so this ends the run, while an
  // unreachable workspace waits for the person.
  gone.workspace.destinations = {Gone{}};
  auto ran = gone.run();
  const std::string message =
      "That canvas isn't available any more, so nothing was started. Open a canvas and choose the agent again.";
  EXPECT_EQ(debug(ran), "Unavailable(\"" + message + "\")");

  World unreachable;
  // The error is the first look, found(false) the look after the retry, and the last answer the
  // session check after the start.
  unreachable.workspace.destinations = {std::unexpected(std::string("the cloud closed: 1011")), found(false),
                                        found(false, "ses_live")};
  ran = unreachable.run({Act::retry});
  EXPECT_EQ(debug(ran), kConnected);
  // The workspace's own words are not shown.
  EXPECT_EQ(unreachable.shell.views[2], failed(Step::start, kUnreachable));
}

TEST(SetupRun, ABindingAlreadyThereIsNotBoundAgain) {
  World world;
  // The first argument of found tells whether the binding is already there. The first look says
  // yes, so the bind is skipped, and the second look brings the session.
  world.workspace.destinations = {found(true), found(true, "ses_live")};
  auto ran = world.run();
  EXPECT_EQ(debug(ran), kConnected);
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "bind bnd_1"), 0);
}

TEST(SetupRun, LendBindAndStartFailuresWaitForThePerson) {
  struct Case {
    std::string name;
    std::function<void(World&)> script;
    std::string message;
  };
  // Each script fails one call and then lets it succeed, so a single retry must lead to a
  // connected agent. The lend's words are replaced by a sentence for the page; those of the bind
  // and of an ordinary start refusal are shown unchanged.
  const std::vector<Case> cases = {
      {"lend", [](World& w) { w.workspace.lends = {std::unexpected(std::string("refused: 401")), {}}; }, kNoWorkspace},
      {"bind", [](World& w) { w.workspace.binds = {std::unexpected(std::string("that canvas is full")), {}}; },
       "that canvas is full"},
      {"start",
       [](World& w) {
         w.workspace.starts = {std::unexpected(StartRefusal{StartRefusal::Kind::other, "codex is busy"}), {}};
       },
       "codex is busy"},
  };
  for (const auto& c : cases) {
    World world;
    c.script(world);
    auto ran = world.run({Act::retry});
    EXPECT_EQ(debug(ran), kConnected) << c.name;
    // Searched for instead of indexed, so the test does not depend on how many views come before
    // the failing step.
    auto at = std::find(world.shell.views.begin(), world.shell.views.end(), failed(Step::start, c.message));
    EXPECT_NE(at, world.shell.views.end()) << c.name;
  }
}

TEST(SetupRun, StartTriesAgainWhilePluggingInThenFailsAndRetriesWithAFreshWindow) {
  World world;
  const StartRefusal plugging{StartRefusal::Kind::plugging, "no computer is plugged into prj_cloud001"};
  // 46 refusals: tries at 0, 1, ... 45 s; the one at 45 s is at the deadline. Then, after the
  // retry, a fresh window in which the third try starts the agent.
  std::vector<std::expected<void, StartRefusal>> starts(46, std::unexpected(plugging));
  // These two refusals fall at 0 and 1 s of the fresh window and the success at 2 s. Had the old
  // deadline been kept, the first of them would have failed the step again.
  starts.push_back(std::unexpected(plugging));
  starts.push_back(std::unexpected(plugging));
  starts.push_back({});
  world.workspace.starts.answers = starts;
  auto ran = world.run({Act::retry});
  EXPECT_EQ(debug(ran), kConnected);
  auto views = views_to_start();
  // The whole first window leaves one failed view: refusals inside it show nothing, and the page
  // gets its own sentence instead of the refusal's words.
  views.push_back(failed(Step::start, kNoWorkspace));
  views.push_back(starting());
  views.push_back(done());
  EXPECT_EQ(world.shell.views, views);
  // 46 tries in the first window and 3 in the second.
  EXPECT_EQ(world.workspace.starts.taken, 49u);
  // 45 pauses in the first window, 2 in the second, 1 between the session checks.
  EXPECT_EQ(ran.pauses, 48);
  EXPECT_EQ(ran.waited, 48s);
}

TEST(SetupRun, AProviderThatWantsASignInFirstSendsTheRunBackToTheDestination) {
  World world;
  // This refusal shows no failed view and needs no act from the person. The run goes back by
  // itself, looks at the destination and checks the sign-in again before the second start.
  world.workspace.starts = {std::unexpected(StartRefusal{StartRefusal::Kind::sign_in_first, "Sign in to Codex first"}),
                            {}};
  // The first look finds no binding, so the run binds. The second finds it there, and the third,
  // after the start succeeds, already has the session.
  world.workspace.destinations = {found(false), found(true), found(true, "ses_live")};
  auto ran = world.run();
  EXPECT_EQ(debug(ran), kConnected);
  auto views = views_to_start();
  views.push_back(preparing(Activity::checking_sign_in));
  views.push_back(starting());
  views.push_back(starting());
  views.push_back(done());
  EXPECT_EQ(world.shell.views, views);
  // Bound on the second look: not bound again.
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "bind bnd_1"), 1);
}

TEST(SetupRun, AnAgentThatNeverConnectsFailsAfterTheConnectWindow) {
  World world;
  // The last answer repeats, so the binding is there but a session never comes.
  world.workspace.destinations = {found(false), found(true)};
  auto ran = world.run({Act::retry});
  EXPECT_EQ(debug(ran), "Paused");
  auto views = views_to_start();
  // One act is queued: it turns the first failure into a second wait, and the closed channel then
  // ends the run paused. No starting view lies between the two failures.
  views.push_back(failed(Step::start, kNotConnected));
  views.push_back(failed(Step::start, kNotConnected));
  views.push_back(paused());
  EXPECT_EQ(world.shell.views, views);
  // Two windows of 90 pauses each.
  EXPECT_EQ(ran.pauses, 180);
  EXPECT_EQ(ran.waited, 180s);
}

TEST(SetupRun, TheProviderSignInKeepsItsLastWordForTheNextView) {
  World world;
  // The first answer lets the preparation pass. The second repeats for each later check, which
  // keeps the run at the provider's sign-in until the person leaves.
  world.prerequisites.readiness_answers = {Readiness::ready, Readiness::needs_sign_in};
  // A cancelled sign-in while the run's own flag is down means that only the sign-in was stopped,
  // so the provider view returns with a sentence. The activity reported here adds no view beside
  // provider-waiting.
  world.prerequisites.sign_ins = {
      StepAnswer{{Activity::waiting_for_sign_in}, std::unexpected(Failure::cancelled())},
      StepAnswer{{}, std::unexpected(Failure{"the browser closed", false})},
      StepAnswer{{}, {}},
  };
  // The first three acts each begin a sign-in, whether retry or continue; later then leaves the
  // fourth provider view.
  auto ran = world.run({Act::retry, Act::continue_, Act::retry, Act::later});
  EXPECT_EQ(debug(ran), "Paused");
  const std::vector<View> expected = {
      preparing(Activity::checking),
      preparing(Activity::checking),
      preparing(Activity::checking_sign_in),
      screen::Provider{"claude", std::nullopt},
      screen::ProviderWaiting{"claude"},
      // Stopped while the run went on.
      preparing(Activity::checking_sign_in),
      screen::Provider{"claude", "Sign-in didn't finish. You can try again."},
      screen::ProviderWaiting{"claude"},
      preparing(Activity::checking_sign_in),
      screen::Provider{"claude", "the browser closed"},
      screen::ProviderWaiting{"claude"},
      // Signed in, yet the provider still wants it: the word before is shown only once.
      preparing(Activity::checking_sign_in),
      screen::Provider{"claude", std::nullopt},
      paused(),
  };
  EXPECT_EQ(world.shell.views, expected);
  EXPECT_EQ(world.prerequisites.sign_ins.taken, 3u);
}

TEST(SetupRun, AProviderViewLeftOrClosedEndsPaused) {
  for (const bool closed : {false, true}) {
    World world;
    world.prerequisites.readiness_answers = {Readiness::ready, Readiness::needs_sign_in};
    auto ran = world.run(closed ? std::vector<Act>{} : std::vector<Act>{Act::later});
    EXPECT_EQ(debug(ran), "Paused");
    EXPECT_EQ(world.shell.views.end()[-2], (View{screen::Provider{"claude", std::nullopt}}));
    // The sign-in must not begin until the person asks for it.
    EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "provider sign in claude"), 0);
  }
}

TEST(SetupRun, AProviderSignInStoppedByTheRunsFlagEndsPaused) {
  World world;
  world.prerequisites.readiness_answers = {Readiness::ready, Readiness::needs_sign_in};
  world.prerequisites.sign_ins = {StepAnswer{{}, std::unexpected(Failure::cancelled())}};
  // The same cancelled answer as in the test of the last word, but with the run's flag up. The
  // flag decides: the run ends paused instead of offering the provider view again.
  world.cancel.raise();
  auto ran = world.run({Act::retry});
  EXPECT_EQ(debug(ran), "Paused");
  EXPECT_EQ(world.shell.views.end()[-2], (View{screen::ProviderWaiting{"claude"}}));
}

TEST(SetupRun, AFailedSignInCheckIsAskedAgainOnRetry) {
  World world;
  // The preparation takes the first answer, the sign-in check the error, and its retry the last.
  world.prerequisites.readiness_answers = {Readiness::ready,
                                           std::unexpected(std::string("whether claude is signed in could not be read: "
                                                                       "the agent said nothing")),
                                           Readiness::ready};
  auto ran = world.run({Act::retry});
  EXPECT_EQ(debug(ran), kConnected);
  // The failure is reported under the install step, yet the retry goes straight back to the
  // sign-in check, without a new checking view or a second claim view.
  const std::vector<View> expected = {
      preparing(Activity::checking), preparing(Activity::checking), preparing(Activity::checking_sign_in),
      failed(Step::install, "whether claude is signed in could not be read: the agent said nothing"),
      preparing(Activity::checking_sign_in), starting(),
  };
  EXPECT_EQ(std::vector<View>(world.shell.views.begin(), world.shell.views.begin() + expected.size()), expected);
  EXPECT_EQ(world.prerequisites.readiness_answers.taken, 3u);
}

TEST(SetupRun, ASignInCheckThatNeedsAnInstallPreparesAndChecksAgain) {
  World world;
  // In order: the preparation passes, the sign-in check finds an install missing, the repeated
  // preparation asks for itself and gets the same answer, and the check after the install passes.
  world.prerequisites.readiness_answers = {Readiness::ready, Readiness::needs_install, Readiness::needs_install,
                                           Readiness::ready};
  world.prerequisites.preparations = {StepAnswer{{Activity::installing}, {}}};
  auto ran = world.run();
  EXPECT_EQ(debug(ran), kConnected);
  const std::vector<View> expected = {
      preparing(Activity::checking), preparing(Activity::checking), preparing(Activity::checking_sign_in),
      preparing(Activity::checking), preparing(Activity::installing), preparing(Activity::checking_sign_in),
      starting(),
  };
  EXPECT_EQ(std::vector<View>(world.shell.views.begin(), world.shell.views.begin() + expected.size()), expected);
}

TEST(SetupRun, StoppingEndsAStartOrAnAwaitPauseAtOnce) {
  struct Case {
    std::string name;
    std::function<void(World&)> script;
  };
  const std::vector<Case> cases = {
      {"start",
       [](World& w) {
         // Repeats for as long as the run asks, so only the stop can end it before the window
         // does. The await case does the same with a destination that has no session.
         w.workspace.starts = {std::unexpected(StartRefusal{StartRefusal::Kind::plugging, "no computer plugged into x"})};
       }},
      {"await", [](World& w) { w.workspace.destinations = {found(false)}; }},
  };
  for (const auto& c : cases) {
    World world;
    c.script(world);
    // At the third pause the desktop stops the run instead of the clock moving on.
    auto ran = world.run({}, [&](int pause) {
      // Pauses 1 and 2 let the clock move on. The third raises the flag and reports that it was
      // cut short, so it is not counted and the total stays at 2.
      if (pause < 3) return true;
      world.cancel.raise();
      return false;
    });
    EXPECT_EQ(debug(ran), "Paused") << c.name;
    EXPECT_EQ(world.shell.views.back(), paused()) << c.name;
    EXPECT_EQ(ran.pauses, 2) << c.name;
  }
}

TEST(SetupRun, AStopBeforeTheStartEndsPausedWithoutATry) {
  World world;
  world.cancel.raise();
  auto ran = world.run();
  EXPECT_EQ(debug(ran), "Paused");
  // The flag is looked at before the first try, not just during the pauses between tries.
  EXPECT_EQ(std::count(world.calls.begin(), world.calls.end(), "start"), 0);
}

TEST(SetupRun, TheCompletionIsCalledAtMostThreeTimesAndNeverStopsTheRun) {
  struct Case {
    std::vector<std::expected<void, AttemptError>> answers;
    std::size_t calls;
    int warnings;
  };
  const auto failing = std::unexpected(AttemptError::unreachable("timed out"));
  // A completion refused for another computer is final: one call and no warning. An unreachable
  // one is tried again, with a warning for each failure. In the last case the fourth answer would
  // succeed but must never be asked for.
  const std::vector<Case> cases = {
      {{std::unexpected(AttemptError::of(AttemptError::Kind::other_computer))}, 1, 0},
      {{failing, {}}, 2, 1},
      {{failing, failing, failing, {}}, 3, 3},
  };
  for (const auto& c : cases) {
    auto captured = std::make_shared<std::ostringstream>();
    log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured));
    World world;
    world.attempts.completions.answers = c.answers;
    auto ran = world.run();
    // The sink keeps a reference to the captured stream, which ends with this pass of the loop, so
    // it is taken out before anything else can log.
    log::set_sink(nullptr);
    // Even three failed completions leave the outcome connected, because the agent itself is
    // running.
    EXPECT_EQ(debug(ran), kConnected);
    EXPECT_EQ(world.attempts.completions.taken, c.calls);
    const std::string logged = captured->str();
    const std::string warning = "the setup's completion was not recorded err=Unreachable(\"timed out\")";
    int warnings = 0;
    // Searching on from one past each match counts every occurrence, not just the first.
    for (auto at = logged.find(warning); at != std::string::npos; at = logged.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, c.warnings) << logged;
  }
}

TEST(SetupStartRefusal, IsSortedByItsWords) {
  using K = StartRefusal::Kind;
  struct Case {
    std::string text;
    K kind;
  };
  // A sign-in refusal must begin with "sign in to" and contain " first" after it, in any case and
  // not necessarily at the end. In "sign in to first" the space at index 10 both follows "to" and
  // opens " first". A plugging refusal is recognised with or without "is".
  const std::vector<Case> cases = {
      {"Sign in to Codex first", K::sign_in_first},
      {"SIGN IN TO claude FIRST, then start it", K::sign_in_first},
      {"sign in to first", K::sign_in_first},       // eleven bytes and more, with " first"
      {"sign in to codex", K::other},               // no " first"
      {"Sign in to x", K::other},
      {"please sign in to codex first", K::other},  // not at the start
      {"No computer is plugged into prj_1 yet", K::plugging},
      {"no computer plugged into this project", K::plugging},
      {"the canvas is gone", K::other},
      {"", K::other},
  };
  for (const auto& c : cases) {
    const auto refusal = setup::read_start_refusal(c.text);
    EXPECT_EQ(refusal.kind, c.kind) << c.text;
    // The text is kept as it came, capitals included, because only the comparison ignores case.
    EXPECT_EQ(refusal.text, c.text);
  }
}

TEST(SetupActs, CloseOnceEverySenderIsGone) {
  auto [sender, acts] = setup::make_acts();
  // A second sender on the same channel. It keeps the channel open after the first one is moved
  // away and destroyed.
  auto copy = std::make_optional(sender);
  copy->send(Act::retry);
  sender.send(Act::later);
  { auto gone = std::move(sender); }
  // Acts already sent outlive their sender and come out in the order they were sent, across both
  // senders.
  EXPECT_EQ(acts.receive(), Act::retry);
  EXPECT_EQ(acts.receive(), Act::later);
  // The last sender goes away on another thread, perhaps before receive is called and perhaps
  // while it waits. Either way receive must return nothing instead of blocking forever.
  std::thread closing([&] { copy.reset(); });
  EXPECT_EQ(acts.receive(), std::nullopt);
  closing.join();
}

}  // namespace
}  // namespace corvane::app::testing
