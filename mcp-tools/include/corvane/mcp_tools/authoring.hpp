// `Authoring`: the party that calls the workspace tools — which session the
// tools speak for, with which runtime word, a hook run before each call, and
// how long one question may wait for the person. An implementation is shared
// by the tool set and the server around it and must be safe to use from
// several threads at once; the tool set asks it afresh at every call, so a
// session that becomes known while a server runs is used from the next call.
#pragma once

#include <chrono>
#include <string>

namespace corvane::mcp_tools {

inline constexpr std::chrono::milliseconds default_longest_wait{600'000};

class Authoring {
 public:
  Authoring() = default;
  Authoring(const Authoring&) = delete;
  Authoring& operator=(const Authoring&) = delete;
  virtual ~Authoring() = default;

  // The agent session every host request of a call speaks for.
  virtual std::string session() = 0;
  // The runtime word sent with it.
  virtual std::string runtime() = 0;
  // Runs at the start of every tool call, before anything else; it cannot
  // fail the call.
  virtual void before_call() {}
  // The longest time one question may wait for the person's answer.
  virtual std::chrono::milliseconds longest_wait() { return default_longest_wait; }
};

}  // namespace corvane::mcp_tools
