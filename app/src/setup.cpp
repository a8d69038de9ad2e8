/*
 * Drives one run of connecting an agent on this computer to a canvas, as a loop over steps. `run`
 * builds a `Run` and calls `go`, which takes one step at a time; a step hands back either the step
 * to take next or the outcome that ends the run. Steps ask the services in `Contracts`, tell the
 * shell which screen to show, and wait on `Acts` when the person has to choose. What a step learns
 * is kept in optional members that later steps dereference, so a step may only be entered after
 * those that fill what it reads. `read_start_refusal` sorts a refusal to start by its wording.
 */
#include "corvane/app/setup.hpp"

#include <cctype>
#include <optional>
#include <utility>
#include <variant>

#include "corvane/log/log.hpp"

namespace corvane::app::setup {

namespace {

// The sentences the setup page shows.
namespace says {
constexpr std::string_view expired = "This setup has expired. Start it again from your canvas.";
constexpr std::string_view unknown_link = "This setup link isn't one Corvane knows. Start again from your canvas.";
constexpr std::string_view unreachable = "Corvane couldn't be reached. Check your internet connection, then try again.";
constexpr std::string_view declined = "This computer wasn't connected. You can try again whenever you're ready.";
constexpr std::string_view code_expired = "The code expired before it was confirmed. Try again for a new one.";
constexpr std::string_view other_account =
    "This setup was started by a different Corvane account. Sign in with the account you used on your canvas, "
    "or start again from there.";
constexpr std::string_view guest = "Sign in to your Corvane account to connect this computer.";
constexpr std::string_view other_computer = "This setup is being finished on another computer.";
constexpr std::string_view canvas_gone =
    "That canvas isn't available any more, so nothing was started. Open a canvas and choose the agent again.";
constexpr std::string_view unsupported = "This agent can't be set up on this computer.";
constexpr std::string_view no_workspace =
    "This computer couldn't connect to your workspace. Check your internet connection, then try again.";
constexpr std::string_view not_connected = "The agent started but didn't connect. Try again.";
constexpr std::string_view provider_unfinished = "Sign-in didn't finish. You can try again.";
}  // namespace says

spdlog::logger& setup_log() { return log::target("corvane_app::setup"); }

// The steps of a run, named as the page's story goes.
enum class At { face, prepare, account, claim, destination, check, provider, lend, bind, start, await, finish };

// What a step hands on: the next step, or the end of the run.
using Next = std::variant<At, Outcome>;

// What `setup::prepare` found.
struct Prepared {
  enum class Kind { ready, failed, stopped, unavailable } kind;
  // The sentence for the person on `failed` and `unavailable`; empty on `ready` and `stopped`.
  std::string text;
};

// Holds references to everything it is given, so those objects must outlive it; `run` sees to that
// by using a temporary that is gone before it returns. One object serves one run, since no step
// resets the members before the run begins.
class Run {
 public:
  Run(const std::string& attempt, const Contracts& contracts, Acts& acts, const async::Stop& cancel,
      const Timings& timings, const async::Clock& clock)
      : attempt_(attempt), c_(contracts), acts_(acts), cancel_(cancel), timings_(timings), clock_(clock) {}

  Outcome go() {
    // `step` takes the step by value, so writing its result over `next` is fine although `at`
    // points into it. A claim that already has a session goes face, prepare, account, claim,
    // finish, and the outcome from `finish` then ends the loop.
    Next next = At::face;
    while (const At* at = std::get_if<At>(&next)) next = step(*at);
    return std::get<Outcome>(std::move(next));
  }

 private:
  Next step(At at) {
    switch (at) {
      case At::face: return face();
      case At::prepare: return prepare_step();
      case At::account: return account();
      case At::claim: return claim();
      case At::destination: return destination();
      case At::check: return check();
      case At::provider: return provider();
      case At::lend: return lend();
      case At::bind: return bind();
      case At::start: return start();
      case At::await: return await();
      case At::finish: return finish();
    }
    // Each named step returns above, so this is left for a value outside the enum.
    return paused();
  }

  // 1. The attempt's face.
  Next face() {
    for (;;) {
      auto face = c_.attempts.face(attempt_);
      if (face) {
        // Checked before `runtime_` is set, so this screen has no runtime to name. Once past here
        // `runtime_` holds a value, which the later steps rely on.
        if (face->expired) return unavailable(says::expired);
        runtime_ = face->runtime;
        show(screen::Preparing{*runtime_, Activity::checking});
        return At::prepare;
      }
      using K = AttemptError::Kind;
      switch (face.error().kind) {
        case K::not_found: return unavailable(says::unknown_link);
        case K::unreachable:
          // `fail` gives an outcome only when the person does not try again. With none, the
          // `break` leaves the switch and not the loop, so the service is asked once more. The
          // other retry loops here work the same way.
          if (auto end = fail(Step::link, says::unreachable)) return *end;
          break;
        default:
          // The remaining kinds have no sentence of their own at this step, so the page gets the
          // text of `debug()`, such as `Guest`.
          if (auto end = fail(Step::link, face.error().debug())) return *end;
          break;
      }
    }
  }

  // 2. The runtime's prerequisites.
  Next prepare_step() { return prepared_then(At::account); }

  // 3. A signed-in account: the bearer held, or a sign-in.
  Next account() {
    // A bearer already held goes straight to the claim. Either way `bearer_` is filled before
    // `claim`, which dereferences it, as do later steps.
    if (auto held = c_.account.bearer()) {
      bearer_ = std::move(held);
      return At::claim;
    }
    for (;;) {
      Confirming confirming(c_.shell, *runtime_);
      auto signed_in = c_.account.sign_in(confirming, cancel_);
      if (signed_in) {
        bearer_ = std::move(*signed_in);
        return At::claim;
      }
      std::string message;
      using K = SignInError::Kind;
      switch (signed_in.error().kind) {
        case K::unreachable: message = says::unreachable; break;
        case K::failed: message = signed_in.error().text; break;
        case K::declined: message = says::declined; break;
        case K::expired: message = says::code_expired; break;
        // A stopped sign-in leaves from inside the switch, so it ends paused and never shows as a
        // failure. The other kinds set `message` and go on to `fail`.
        case K::stopped: return paused();
      }
      if (auto end = fail(Step::account, message)) return *end;
    }
  }

  // 4. The claim for this computer and account.
  Next claim() {
    for (;;) {
      auto claimed = c_.attempts.claim(attempt_, *bearer_);
      if (claimed) {
        claimed_ = std::move(*claimed);
        // With a session already in the claim there is nothing to check, lend or start. `session_`
        // has to be set first, because `finish` dereferences it.
        if (claimed_->session) {
          session_ = *claimed_->session;
          return At::finish;
        }
        return At::destination;
      }
      using K = AttemptError::Kind;
      switch (claimed.error().kind) {
        // `face` found this attempt without a bearer, so not finding it with one is told as a
        // matter of the account, where `face` says that the link is unknown.
        case K::not_found: return unavailable(says::other_account);
        case K::guest: return unavailable(says::guest);
        case K::other_computer: return unavailable(says::other_computer);
        case K::expired: return unavailable(says::expired);
        case K::unreachable:
          if (auto end = fail(Step::link, says::unreachable)) return *end;
          break;
        case K::refused:
          if (auto end = fail(Step::link, claimed.error().text)) return *end;
          break;
      }
    }
  }

  // 5. Where the agent goes.
  Next destination() {
    for (;;) {
      // Entered after the claim, and again when `start` is refused until the agent is signed in,
      // so the live session and the binding are read anew each time.
      auto found = c_.workspace.destination(*bearer_, *claimed_);
      if (!found) {
        // The workspace's own words stay in its log; the page says what the person can do.
        if (auto end = fail(Step::start, says::unreachable)) return *end;
        continue;
      }
      if (std::holds_alternative<destination::Gone>(*found)) return unavailable(says::canvas_gone);
      const auto& there = std::get<destination::Found>(*found);
      if (there.live) {
        session_ = *there.live;
        return At::finish;
      }
      // Kept for `lend`, which goes straight to `start` when the binding exists and through `bind`
      // when it does not.
      bound_ = there.bound;
      return At::check;
    }
  }

  // 6. The agent's own sign-in with its provider. A failed check is asked again on retry,
  // never answered from the failure before.
  Next check() {
    show(screen::Preparing{*runtime_, Activity::checking_sign_in});
    auto readiness = c_.prerequisites.readiness(*runtime_);
    if (!readiness) {
      if (auto end = fail(Step::install, readiness.error())) return *end;
      return At::check;
    }
    switch (*readiness) {
      case Readiness::ready: return At::lend;
      case Readiness::needs_sign_in: return At::provider;
      case Readiness::unsupported: return unavailable(says::unsupported);
      // After an install the run comes back here and reads the readiness again, since `prepare`
      // does not tell a ready agent from one that needs a sign-in. An agent missing at first may
      // so go check, install, check, provider, check, lend.
      case Readiness::needs_install: return prepared_then(At::check);
    }
    return At::check;
  }

  // 7. The provider's sign-in, when the person says go.
  Next provider() {
    // Takes the message left by a failed sign-in and clears it, so it is shown once. The first
    // visit has none.
    show(screen::Provider{*runtime_, std::exchange(provider_message_, std::nullopt)});
    auto act = acts_.receive();
    // No act at all counts as `later`, so the run ends instead of starting a sign-in nobody asked
    // for.
    if (!act || *act == Act::later) return paused();
    show(screen::ProviderWaiting{*runtime_});
    // Progress is dropped here, so the waiting screen stays up until the sign-in returns.
    auto signed_in = c_.prerequisites.sign_in(*runtime_, [](Activity) {}, cancel_);
    if (signed_in) return At::check;
    // Three cases: a real failure keeps its own message; a stop that came from this run's
    // `cancel_` ends it; a stop from elsewhere gets the general sentence and another chance.
    if (!signed_in.error().stopped) {
      provider_message_ = signed_in.error().message;
    } else if (cancel_.raised()) {
      return paused();
    } else {
      provider_message_ = std::string(says::provider_unfinished);
    }
    // Readiness decides, even after a failed sign-in: if the agent turns out to be ready, the run
    // moves on to `lend` and not back to the provider screen.
    return At::check;
  }

  // 8. The folder lent to the project.
  Next lend() {
    show(screen::Starting{*runtime_});
    for (;;) {
      auto lent = c_.workspace.lend(*bearer_, claimed_->project);
      if (lent) return bound_ ? At::start : At::bind;
      if (auto end = fail(Step::start, says::no_workspace)) return *end;
    }
  }

  // 9. The binding of the agent to the canvas.
  Next bind() {
    for (;;) {
      auto bound = c_.workspace.bind(*bearer_, *claimed_);
      if (bound) return At::start;
      if (auto end = fail(Step::start, bound.error())) return *end;
    }
  }

  // 10. The start, tried again while this computer is still plugging in.
  Next start() {
    for (;;) {
      show(screen::Starting{*runtime_});
      // Each pass of the outer loop is one try by the person with a full time limit; the inner
      // loop asks again within it. With a limit of 10 s, a poll of 2 s and calls that take no
      // time, it asks at 0, 2, 4, 6, 8 and 10 s, then fails.
      const auto deadline = clock_.now() + timings_.start_within;
      // Checked before the first request, because the inner loop looks at the stop only after a
      // wait.
      if (cancel_.raised()) return paused();
      for (;;) {
        auto started = c_.workspace.start(*bearer_, *claimed_);
        if (started) return At::await;
        const auto& refusal = started.error();
        // Goes back to `destination` and not to `check`, so a canvas that has gone, or an agent
        // that has become live meanwhile, is noticed before the person is asked to sign in.
        if (refusal.kind == StartRefusal::Kind::sign_in_first) return At::destination;
        // Waiting is for a computer still plugging in; a refusal of kind `other` is shown at once,
        // whatever time is left.
        if (refusal.kind == StartRefusal::Kind::other) {
          if (auto end = fail(Step::start, refusal.text)) return *end;
          break;
        }
        // Looked at after the refusal, so at least one request is made even with a limit of zero.
        if (clock_.now() >= deadline) {
          if (auto end = fail(Step::start, says::no_workspace)) return *end;
          break;
        }
        if (pause()) return paused();
      }
    }
  }

  // 11. The started agent's session, until it is live.
  Next await() {
    for (;;) {
      const auto deadline = clock_.now() + timings_.connect_within;
      if (cancel_.raised()) return paused();
      for (;;) {
        auto found = c_.workspace.destination(*bearer_, *claimed_);
        // An unreadable workspace, a canvas that is gone and an agent without a live session all
        // count as not live yet. Only the deadline or a stop ends the wait without a session.
        if (found) {
          const auto* there = std::get_if<destination::Found>(&*found);
          if (there && there->live) {
            session_ = *there->live;
            return At::finish;
          }
        }
        if (clock_.now() >= deadline) {
          if (auto end = fail(Step::start, says::not_connected)) return *end;
          break;
        }
        if (pause()) return paused();
      }
    }
  }

  // 12. The completion recorded, and the canvas handed to the shell.
  Next finish() {
    // At most three calls, one straight after another. Recording is not a condition for success:
    // if all three fail, the run still ends connected, with a warning logged for each.
    for (int call = 0; call < 3; ++call) {
      auto completed = c_.attempts.complete(attempt_, *bearer_, *session_);
      // `other_computer` ends the tries as success does, with no warning.
      if (completed || completed.error().kind == AttemptError::Kind::other_computer) break;
      setup_log().warn("the setup's completion was not recorded err={}", completed.error().debug());
    }
    // The claim may have come without a session, so it is filled in before the shell and the
    // outcome get their claim; both then name the same session.
    claimed_->session = *session_;
    show(screen::Done{claimed_->runtime});
    c_.shell.finished(*claimed_, *bearer_);
    return outcome::Connected{*claimed_, *session_};
  }

  // `setup::prepare` until it is ready, then `next`; a failure waits for the person, who may
  // have it prepared again.
  Next prepared_then(At next) {
    for (;;) {
      auto prepared = prepare();
      switch (prepared.kind) {
        case Prepared::Kind::ready: return next;
        case Prepared::Kind::stopped: return paused();
        case Prepared::Kind::unavailable: return unavailable(prepared.text);
        case Prepared::Kind::failed:
          if (auto end = fail(Step::install, prepared.text)) return *end;
          break;
      }
    }
  }

  // `setup::prepare`: the runtime examined, and installed when it needs it.
  Prepared prepare() {
    show(screen::Preparing{*runtime_, Activity::checking});
    auto readiness = c_.prerequisites.readiness(*runtime_);
    if (!readiness) return {Prepared::Kind::failed, readiness.error()};
    switch (*readiness) {
      case Readiness::ready:
      // A missing provider sign-in is no obstacle at this point: `check` finds it again later and
      // sends the run to `provider`.
      case Readiness::needs_sign_in: return {Prepared::Kind::ready, {}};
      case Readiness::unsupported: return {Prepared::Kind::unavailable, std::string(says::unsupported)};
      case Readiness::needs_install: break;
    }
    // The callback holds its own copy of the name but shows screens through `this`, so it may be
    // called only while this `Run` exists.
    const std::string runtime = *runtime_;
    auto progress = [this, runtime](Activity activity) { show(screen::Preparing{runtime, activity}); };
    auto prepared = c_.prerequisites.prepare(runtime, progress, cancel_);
    if (prepared) return {Prepared::Kind::ready, {}};
    if (prepared.error().stopped) return {Prepared::Kind::stopped, {}};
    return {Prepared::Kind::failed, prepared.error().message};
  }

  // fail(step, message): shows "failed" and waits for the person. None when they said to
  // try again; the paused end otherwise.
  std::optional<Outcome> fail(Step step, std::string_view message) {
    show(screen::Failed{runtime_, step, std::string(message)});
    auto act = acts_.receive();
    // No act is treated like `later`; taking it for a retry would keep the callers' loops going
    // with nobody to answer.
    if (!act || *act == Act::later) return paused();
    return std::nullopt;
  }

  // Screen and outcome are made together here and in `unavailable`, so a step that ends early
  // returns one of these and the page agrees with the result.
  Outcome paused() {
    show(screen::Paused{runtime_});
    return outcome::Paused{};
  }

  Outcome unavailable(std::string_view message) {
    show(screen::Unavailable{runtime_, std::string(message)});
    return outcome::Unavailable{std::string(message)};
  }

  // One `poll_every`, cut short when the run is stopped; true when it is.
  bool pause() {
    setup_log().debug("the setup waits before it asks again ms={}", timings_.poll_every.count());
    // The waker lets a stop end the wait early. The flag is read afterwards because the wait
    // itself does not say why it ended.
    clock_.wait_for(timings_.poll_every, cancel_.waker());
    return cancel_.raised();
  }

  void show(View view) { c_.shell.show(std::move(view)); }

  const std::string& attempt_;
  const Contracts& c_;
  Acts& acts_;
  const async::Stop& cancel_;
  const Timings& timings_;
  const async::Clock& clock_;

  // The run's only memory between steps.
  std::optional<std::string> runtime_;
  std::optional<Bearer> bearer_;
  std::optional<Claimed> claimed_;
  // Set by whichever of `claim`, `destination` and `await` leads to `finish`.
  std::optional<SessionId> session_;
  bool bound_ = false;
  std::optional<std::string> provider_message_;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

Outcome run(const std::string& attempt, const Contracts& contracts, Acts& acts, const async::Stop& cancel,
            const Timings& timings, const async::Clock& clock) {
  return Run(attempt, contracts, acts, cancel, timings, clock).go();
}

// Sorts a refusal by its words, compared in lower case, while `text` keeps the original wording
// for the page. `Run::start` waits on `plugging`, goes back to `destination` on `sign_in_first`
// and shows the text of `other`.
StartRefusal read_start_refusal(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only the ASCII letters change, so the result does not depend on the locale and the bytes of
    // other characters stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  StartRefusal refusal{StartRefusal::Kind::other, std::string(text)};
  // The first phrase must open the text, the second may follow anywhere: "Sign in to X first, then
  // retry" matches, "Please sign in to X first" does not and stays `other`.
  if (lower.size() > 10 && lower.starts_with("sign in to ") && contains(lower, " first")) {
    refusal.kind = StartRefusal::Kind::sign_in_first;
  } else if (contains(lower, "no computer is plugged into") || contains(lower, "no computer plugged into")) {
    refusal.kind = StartRefusal::Kind::plugging;
  }
  return refusal;
}

void Confirming::show(const DeviceCode& code) { shell_.show(screen::Confirm{runtime_, code.user_code}); }

void Confirming::open_browser(const std::string& address) { shell_.open_browser(address); }

}  // namespace corvane::app::setup
