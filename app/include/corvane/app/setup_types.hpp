// The values an agent setup passes around: what the setup page shows (`View`), what the
// person answers (`Act`), the attempt as the router tells it before and after it is
// claimed, the answers of the setup's contracts and how a run ended. A run's stop flag
// is an `async::Stop`, shared by the run and the desktop; setting it also wakes the run's
// pauses, so a stopped run ends at once rather than at the end of its pause.
//
// Plain values, all safe to share across threads. `View` and `Act` have the JSON forms the
// setup page reads and writes; `AttemptFace` and `Claimed` the forms the router answers with.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "corvane/async/clock.hpp"
#include "corvane/async/threads.hpp"
#include "corvane/json/json.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::app::setup {

using protocol::SessionId;

// A progress word of the "preparing" screen.
enum class Activity {
  checking,
  fetching_support,
  verifying_support,
  installing,
  checking_sign_in,
  waiting_for_sign_in,
};

// Which step a "failed" screen is about.
enum class Step { link, install, account, start };

// The person's answer on the setup page. `retry` and `continue_` do the same everywhere;
// `later` ends the run paused.
enum class Act { retry, later, continue_ };

namespace screen {

struct Preparing {
  std::string runtime;
  Activity activity = Activity::checking;
  friend bool operator==(const Preparing&, const Preparing&) = default;
};
struct Failed {
  std::optional<std::string> runtime;
  Step step = Step::link;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Paused {
  std::optional<std::string> runtime;
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Confirm {
  std::string runtime;
  std::string code;  // the device code's user code
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Provider {
  std::string runtime;
  std::optional<std::string> message;
  friend bool operator==(const Provider&, const Provider&) = default;
};
struct ProviderWaiting {
  std::string runtime;
  friend bool operator==(const ProviderWaiting&, const ProviderWaiting&) = default;
};
struct Starting {
  std::string runtime;
  friend bool operator==(const Starting&, const Starting&) = default;
};
struct Unavailable {
  std::optional<std::string> runtime;
  std::string message;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
struct Done {
  std::string runtime;
  friend bool operator==(const Done&, const Done&) = default;
};

}  // namespace screen

// What the setup page shows: a JSON object whose "screen" names the kind.
using View = std::variant<screen::Preparing, screen::Failed, screen::Paused, screen::Confirm, screen::Provider,
                          screen::ProviderWaiting, screen::Starting, screen::Unavailable, screen::Done>;

// What the router tells about an attempt before it is claimed.
struct AttemptFace {
  std::string id;
  std::string runtime;
  std::string state;
  bool expired = false;
  friend bool operator==(const AttemptFace&, const AttemptFace&) = default;
};

// Where the canvas is opened once the setup is done.
enum class Surface { browser, desktop };

// An attempt claimed for this computer and account.
struct Claimed {
  std::string runtime;
  std::string project;
  std::string canvas;
  std::string binding;
  Surface surface = Surface::browser;
  std::optional<SessionId> session;  // the agent session that already serves the binding
  friend bool operator==(const Claimed&, const Claimed&) = default;
};

// Why an attempt call failed.
struct AttemptError {
  enum class Kind { not_found, guest, other_computer, expired, unreachable, refused };

  Kind kind = Kind::refused;
  std::string text;  // unreachable: the transport's explanation; refused: the router's words

  static AttemptError of(Kind kind) { return {kind, {}}; }
  static AttemptError unreachable(std::string text) { return {Kind::unreachable, std::move(text)}; }
  static AttemptError refused(std::string text) { return {Kind::refused, std::move(text)}; }

  // The variant's name, for unreachable and refused followed by the text as a quoted
  // string literal in parentheses: "Guest", `Refused("the router said \"no\"")`.
  std::string debug() const;
  friend bool operator==(const AttemptError&, const AttemptError&) = default;
};

// The failure of a prerequisite step; `stopped` when it ended because the run was stopped.
struct Failure {
  std::string message;
  bool stopped = false;

  static Failure cancelled() { return {"stopped", true}; }
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Whether an agent's runtime can serve on this computer now.
enum class Readiness {
  ready,           // usable and signed in
  needs_install,
  needs_sign_in,   // the agent's provider wants its own sign-in
  unsupported,     // this runtime cannot be set up on this computer
};

// Where a claimed agent goes in the cloud workspace.
namespace destination {
struct Gone {
  friend bool operator==(const Gone&, const Gone&) = default;
};
struct Found {
  std::optional<SessionId> live;  // the live session of the claimed binding
  bool bound = false;             // the claimed binding already exists on the claimed canvas
  friend bool operator==(const Found&, const Found&) = default;
};
}  // namespace destination
using Destination = std::variant<destination::Gone, destination::Found>;

// Why the workspace refused to start the agent; each kind carries the refusal's text.
struct StartRefusal {
  enum class Kind {
    sign_in_first,  // the agent's runtime must first be signed in with its provider here
    plugging,       // this computer is still plugging into the project
    other,
  };
  Kind kind = Kind::other;
  std::string text;
  friend bool operator==(const StartRefusal&, const StartRefusal&) = default;
};

// How a run ended.
namespace outcome {
struct Connected {
  Claimed claimed;  // its session is set
  SessionId session;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Unavailable {
  std::string message;  // the one shown
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Connected, outcome::Paused, outcome::Unavailable>;

// "Paused", or the variant's name with its values in parentheses.
std::string debug(const Outcome& outcome);
// `Claimed { runtime: "…", …, surface: Browser, session: Some("…") }`.
std::string debug(const Claimed& claimed);

}  // namespace corvane::app::setup

namespace corvane::json {

template <>
struct Enum<app::setup::Activity> {
  using E = app::setup::Activity;
  static constexpr std::string_view name = "Activity";
  static constexpr auto words = std::array{
      word(E::checking, "checking"),         word(E::fetching_support, "fetching-support"),
      word(E::verifying_support, "verifying-support"), word(E::installing, "installing"),
      word(E::checking_sign_in, "checking-sign-in"), word(E::waiting_for_sign_in, "waiting-for-sign-in"),
  };
};

template <>
struct Enum<app::setup::Step> {
  using E = app::setup::Step;
  static constexpr std::string_view name = "Step";
  static constexpr auto words = std::array{
      word(E::link, "link"), word(E::install, "install"), word(E::account, "account"), word(E::start, "start")};
};

template <>
struct Enum<app::setup::Act> {
  using E = app::setup::Act;
  static constexpr std::string_view name = "Act";
  static constexpr auto words = std::array{
      word(E::retry, "retry"), word(E::later, "later"), word(E::continue_, "continue")};
};

template <>
struct Enum<app::setup::Surface> {
  using E = app::setup::Surface;
  static constexpr std::string_view name = "Surface";
  static constexpr auto words = std::array{word(E::browser, "browser"), word(E::desktop, "desktop")};
};

template <>
struct Record<app::setup::screen::Preparing> {
  using T = app::setup::screen::Preparing;
  static constexpr std::string_view name = "Preparing";
  static constexpr auto members = Table{required("runtime", &T::runtime), required("activity", &T::activity)};
};
template <>
struct Record<app::setup::screen::Failed> {
  using T = app::setup::screen::Failed;
  static constexpr std::string_view name = "Failed";
  static constexpr auto members =
      Table{nullable("runtime", &T::runtime), required("step", &T::step), required("message", &T::message)};
};
template <>
struct Record<app::setup::screen::Paused> {
  using T = app::setup::screen::Paused;
  static constexpr std::string_view name = "Paused";
  static constexpr auto members = Table{nullable("runtime", &T::runtime)};
};
template <>
struct Record<app::setup::screen::Confirm> {
  using T = app::setup::screen::Confirm;
  static constexpr std::string_view name = "Confirm";
  static constexpr auto members = Table{required("runtime", &T::runtime), required("code", &T::code)};
};
template <>
struct Record<app::setup::screen::Provider> {
  using T = app::setup::screen::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr auto members = Table{required("runtime", &T::runtime), nullable("message", &T::message)};
};
template <>
struct Record<app::setup::screen::ProviderWaiting> {
  using T = app::setup::screen::ProviderWaiting;
  static constexpr std::string_view name = "ProviderWaiting";
  static constexpr auto members = Table{required("runtime", &T::runtime)};
};
template <>
struct Record<app::setup::screen::Starting> {
  using T = app::setup::screen::Starting;
  static constexpr std::string_view name = "Starting";
  static constexpr auto members = Table{required("runtime", &T::runtime)};
};
template <>
struct Record<app::setup::screen::Unavailable> {
  using T = app::setup::screen::Unavailable;
  static constexpr std::string_view name = "Unavailable";
  static constexpr auto members = Table{nullable("runtime", &T::runtime), required("message", &T::message)};
};
template <>
struct Record<app::setup::screen::Done> {
  using T = app::setup::screen::Done;
  static constexpr std::string_view name = "Done";
  static constexpr auto members = Table{required("runtime", &T::runtime)};
};

template <>
struct Tagged<app::setup::View> {
  static constexpr std::string_view name = "View", tag = "screen";
  static constexpr auto variants = Table{
      variant<app::setup::screen::Preparing>("preparing"),
      variant<app::setup::screen::Failed>("failed"),
      variant<app::setup::screen::Paused>("paused"),
      variant<app::setup::screen::Confirm>("confirm"),
      variant<app::setup::screen::Provider>("provider"),
      variant<app::setup::screen::ProviderWaiting>("provider-waiting"),
      variant<app::setup::screen::Starting>("starting"),
      variant<app::setup::screen::Unavailable>("unavailable"),
      variant<app::setup::screen::Done>("done"),
  };
};

template <>
struct Record<app::setup::AttemptFace> {
  using T = app::setup::AttemptFace;
  static constexpr std::string_view name = "AttemptFace";
  static constexpr auto members = Table{
      required("id", &T::id),
      required("runtime", &T::runtime),
      required("state", &T::state),
      defaulted("expired", &T::expired),
  };
};

template <>
struct Record<app::setup::Claimed> {
  using T = app::setup::Claimed;
  static constexpr std::string_view name = "Claimed";
  static constexpr auto members = Table{
      required("runtime", &T::runtime), required("project", &T::project), required("canvas", &T::canvas),
      required("binding", &T::binding), required("surface", &T::surface), optional("session", &T::session),
  };
};

}  // namespace corvane::json
