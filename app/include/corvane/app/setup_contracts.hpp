// The six contracts through which an agent setup reaches the world: the router's attempts,
// the account, this computer's prerequisites for the agent's runtime, the cloud workspace,
// the desktop shell, and the person waiting on a sign-in code.
//
// `setup::run` calls every operation from its own thread, one at a time, and the operations
// may block for long (downloads, sign-in, network). An implementation that hands work to
// another thread (a window, the main loop) does so itself.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "corvane/app/bearer.hpp"
#include "corvane/app/device_code.hpp"
#include "corvane/app/setup_types.hpp"

namespace corvane::app::setup {

using bearer::Bearer;
using device_flow::DeviceCode;
using device_flow::SignInError;

class Attempts {
 public:
  virtual ~Attempts() = default;
  virtual std::expected<AttemptFace, AttemptError> face(const std::string& attempt) = 0;
  virtual std::expected<Claimed, AttemptError> claim(const std::string& attempt, const Bearer& bearer) = 0;
  virtual std::expected<void, AttemptError> complete(const std::string& attempt, const Bearer& bearer,
                                                     const SessionId& session) = 0;
};

// The person waiting on a device-flow sign-in: told the code once it is issued, and where
// in the browser it is confirmed.
class Waiting {
 public:
  virtual ~Waiting() = default;
  virtual void show(const DeviceCode& code) = 0;
  virtual void open_browser(const std::string& address) = 0;
};

class Account {
 public:
  virtual ~Account() = default;
  // The bearer held now.
  virtual std::optional<Bearer> bearer() const = 0;
  // Signs the person in, through `waiting`; stops when `cancel` is set.
  virtual std::expected<Bearer, SignInError> sign_in(Waiting& waiting, const async::Stop& cancel) = 0;
};

// Told each step of a prerequisite's progress.
using Progress = std::function<void(Activity)>;

class Prerequisites {
 public:
  virtual ~Prerequisites() = default;
  virtual std::expected<Readiness, std::string> readiness(const std::string& runtime) = 0;
  virtual std::expected<void, Failure> prepare(const std::string& runtime, const Progress& progress,
                                               const async::Stop& cancel) = 0;
  virtual std::expected<void, Failure> sign_in(const std::string& runtime, const Progress& progress,
                                               const async::Stop& cancel) = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::expected<Destination, std::string> destination(const Bearer& bearer, const Claimed& claimed) = 0;
  virtual std::expected<void, std::string> lend(const Bearer& bearer, const std::string& project) = 0;
  virtual std::expected<void, std::string> bind(const Bearer& bearer, const Claimed& claimed) = 0;
  virtual std::expected<void, StartRefusal> start(const Bearer& bearer, const Claimed& claimed) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Safe to call from the run's thread.
  virtual void show(View view) = 0;
  virtual void open_browser(const std::string& address) = 0;
  virtual void finished(const Claimed& claimed, const Bearer& bearer) = 0;
};

}  // namespace corvane::app::setup
