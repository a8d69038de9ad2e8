// A world of fakes for driving whole setup runs: scripted contracts that note every call in
// one shared list, a shell that keeps every view and answers "failed" and "provider" screens
// with the person's acts from a script (the person leaves, closing the channel, when the
// script runs out), and a driver that runs the setup on a thread of its own and moves the
// test clock on to each pause's end as soon as the run blocks on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/app/setup.hpp"
#include "corvane/async/clock.hpp"

namespace corvane::app::testing {

using namespace std::chrono_literals;
using setup::Act;
using setup::Activity;
using setup::AttemptError;
using setup::Bearer;
using setup::Claimed;
using setup::Failure;
using setup::Outcome;
using setup::Readiness;
using setup::SessionId;
using setup::Step;
using setup::View;
namespace screen = setup::screen;

inline constexpr const char* kAttempt = "sat_0123456789abcdef0123456789abcdef";

// Answers handed out in order; the last one stands for every call after it.
template <class T>
struct Script {
  std::vector<T> answers;
  std::size_t taken = 0;

  Script() = default;
  Script(std::initializer_list<T> list) : answers(list) {}
  T take() {
    EXPECT_FALSE(answers.empty()) << "a call nobody scripted";
    if (answers.empty()) return T{};
    return answers[std::min(taken++, answers.size() - 1)];
  }
};

using Calls = std::vector<std::string>;

inline setup::AttemptFace face_of(std::string runtime = "claude") {
  return setup::AttemptFace{kAttempt, std::move(runtime), "open", false};
}
inline Claimed claimed_of(std::optional<std::string> session = std::nullopt) {
  Claimed claimed{"claude", "prj_cloud001", "obj_canvas01", "bnd_1", setup::Surface::browser, std::nullopt};
  if (session) claimed.session = SessionId(*session);
  return claimed;
}

struct FakeAttempts final : setup::Attempts {
  Calls* calls = nullptr;
  Script<std::expected<setup::AttemptFace, AttemptError>> faces{face_of()};
  Script<std::expected<Claimed, AttemptError>> claims{claimed_of()};
  Script<std::expected<void, AttemptError>> completions{std::expected<void, AttemptError>()};

  std::expected<setup::AttemptFace, AttemptError> face(const std::string& attempt) override {
    calls->push_back("face " + attempt);
    return faces.take();
  }
  std::expected<Claimed, AttemptError> claim(const std::string&, const Bearer& bearer) override {
    calls->push_back("claim with " + bearer.text());
    return claims.take();
  }
  std::expected<void, AttemptError> complete(const std::string&, const Bearer&, const SessionId& session) override {
    calls->push_back("complete " + std::string(session.text()));
    return completions.take();
  }
};

// What the fake account's sign-in does: show a code, then answer.
struct SignInAnswer {
  std::optional<std::string> user_code;
  std::expected<Bearer, setup::SignInError> answer = std::unexpected(setup::SignInError::failed("nobody scripted it"));
};

struct FakeAccount final : setup::Account {
  Calls* calls = nullptr;
  std::optional<Bearer> held = Bearer("bearer-held");
  Script<SignInAnswer> sign_ins;

  std::optional<Bearer> bearer() const override { return held; }
  std::expected<Bearer, setup::SignInError> sign_in(setup::Waiting& waiting, const async::Stop&) override {
    calls->push_back("sign in");
    auto answer = sign_ins.take();
    if (answer.user_code) {
      waiting.show(setup::DeviceCode{"device-secret", *answer.user_code, "https://router.test/device", {}, {}, {}});
      waiting.open_browser("https://router.test/device");
    }
    return answer.answer;
  }
};

// A prerequisite step's answer, and the progress it reports first.
struct StepAnswer {
  std::vector<Activity> progress;
  std::expected<void, Failure> answer;
};

struct FakePrerequisites final : setup::Prerequisites {
  Calls* calls = nullptr;
  Script<std::expected<Readiness, std::string>> readiness_answers{Readiness::ready};
  Script<StepAnswer> preparations;
  Script<StepAnswer> sign_ins;

  std::expected<Readiness, std::string> readiness(const std::string& runtime) override {
    calls->push_back("readiness " + runtime);
    return readiness_answers.take();
  }
  std::expected<void, Failure> prepare(const std::string& runtime, const setup::Progress& progress,
                                       const async::Stop&) override {
    calls->push_back("prepare " + runtime);
    auto answer = preparations.take();
    for (auto activity : answer.progress) progress(activity);
    return answer.answer;
  }
  std::expected<void, Failure> sign_in(const std::string& runtime, const setup::Progress& progress,
                                       const async::Stop&) override {
    calls->push_back("provider sign in " + runtime);
    auto answer = sign_ins.take();
    for (auto activity : answer.progress) progress(activity);
    return answer.answer;
  }
};

inline setup::Destination found(bool bound = false, std::optional<std::string> live = std::nullopt) {
  setup::destination::Found there{std::nullopt, bound};
  if (live) there.live = SessionId(*live);
  return there;
}

struct FakeWorkspace final : setup::Workspace {
  Calls* calls = nullptr;
  Script<std::expected<setup::Destination, std::string>> destinations{found(false), found(false), found(false, "ses_live")};
  Script<std::expected<void, std::string>> lends{std::expected<void, std::string>()};
  Script<std::expected<void, std::string>> binds{std::expected<void, std::string>()};
  Script<std::expected<void, setup::StartRefusal>> starts{std::expected<void, setup::StartRefusal>()};

  std::expected<setup::Destination, std::string> destination(const Bearer&, const Claimed&) override {
    calls->push_back("destination");
    return destinations.take();
  }
  std::expected<void, std::string> lend(const Bearer& bearer, const std::string& project) override {
    calls->push_back("lend " + project + " with " + bearer.text());
    return lends.take();
  }
  std::expected<void, std::string> bind(const Bearer&, const Claimed& claimed) override {
    calls->push_back("bind " + claimed.binding);
    return binds.take();
  }
  std::expected<void, setup::StartRefusal> start(const Bearer&, const Claimed&) override {
    calls->push_back("start");
    return starts.take();
  }
};

struct ScriptedShell final : setup::Shell {
  Calls* calls = nullptr;
  std::vector<View> views;
  // The person's answers to the screens that wait for one, in order.
  std::vector<Act> acts;
  std::size_t answered = 0;
  std::optional<setup::ActSender> person;

  void show(View view) override {
    const bool waits = std::holds_alternative<screen::Failed>(view) || std::holds_alternative<screen::Provider>(view);
    views.push_back(std::move(view));
    if (!waits || !person) return;
    if (answered < acts.size()) {
      person->send(acts[answered++]);
    } else {
      person.reset();  // the person went away: the channel closes
    }
  }
  void open_browser(const std::string& address) override { calls->push_back("open " + address); }
  void finished(const Claimed& claimed, const Bearer& bearer) override {
    calls->push_back("finished " + claimed.canvas + " with " + bearer.text() + " session " +
                     (claimed.session ? std::string(claimed.session->text()) : "none"));
  }
};

// A run's end: how it ended, and how much clock time its pauses took.
struct Ran {
  Outcome outcome;
  std::chrono::steady_clock::duration waited{};
  int pauses = 0;
};

// Runs `run` on a thread of its own, moving `clock` on to the end of each pause it blocks
// on. `at_pause`, when given, is asked at each pause (numbered from 1) before the clock
// moves; answering false leaves the clock where it is (the test ends the pause itself).
inline Ran drive(async::TestClock& clock, const std::function<Outcome()>& run,
                 const std::function<bool(int)>& at_pause = {}) {
  std::stop_source finished;
  std::optional<Outcome> outcome;
  std::thread thread([&] {
    outcome = run();
    finished.request_stop();
  });
  Ran ran{setup::outcome::Paused{}};
  int seen = 0;
  while (auto end = clock.next_wait(finished.get_token())) {
    ++seen;
    if (at_pause && !at_pause(seen)) {
      // The test ends this pause itself; wait for the run to leave it.
      while (clock.sleepers() > 0 && !finished.stop_requested()) std::this_thread::yield();
      continue;
    }
    const auto step = *end - clock.now();
    ran.waited += step;
    ++ran.pauses;
    clock.advance(step);
  }
  thread.join();
  if (outcome) ran.outcome = std::move(*outcome);
  return ran;
}

struct World {
  Calls calls;
  FakeAttempts attempts;
  FakeAccount account;
  FakePrerequisites prerequisites;
  FakeWorkspace workspace;
  ScriptedShell shell;
  async::Stop cancel;
  setup::Timings timings{45s, 90s, 1s};
  async::TestClock clock;

  World() {
    attempts.calls = &calls;
    account.calls = &calls;
    prerequisites.calls = &calls;
    workspace.calls = &calls;
    shell.calls = &calls;
  }

  // The whole run, with the person's `acts`.
  Ran run(std::vector<Act> acts = {}, const std::function<bool(int)>& at_pause = {}) {
    auto [sender, receiver] = setup::make_acts();
    shell.acts = std::move(acts);
    shell.person.emplace(std::move(sender));
    const setup::Contracts contracts{attempts, account, prerequisites, workspace, shell};
    return drive(
        clock, [&] { return setup::run(kAttempt, contracts, receiver, cancel, timings, clock); }, at_pause);
  }
};

}  // namespace corvane::app::testing
