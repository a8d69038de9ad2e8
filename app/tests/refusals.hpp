// Refusals of the system, for the tests that run with the refusals library preloaded
// (tests/refusals/: ctest's app_refused_threads and the keychain's sessions). In a run
// without it the tests that need it are skipped.
//  - While a `ThreadsRefused` stands, every thread that the thread which made it starts is
//    refused, as on a system out of threads (EAGAIN), but for the first ones it lets
//    through; threads started elsewhere are not.
//  - While a `RandomnessRefused` stands, OpenSSL draws no random number, on any thread.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvane/app/keychain.hpp"

namespace corvane::app::testing {

// A switch of the preloaded library, by its name, on while the refusal stands; nothing
// without the library.
class Refusal {
 public:
  explicit Refusal(const char* name) : name_(name) { flip(name_, true); }
  ~Refusal() { flip(name_, false); }
  Refusal(const Refusal&) = delete;
  Refusal& operator=(const Refusal&) = delete;

  static bool available() { return dlsym(RTLD_DEFAULT, "corvane_refuse_threads") != nullptr; }
  static void flip(const char* name, bool on) {
    if (auto* flip = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, name))) flip(on ? 1 : 0);
  }

 private:
  const char* name_;
};

class ThreadsRefused {
 public:
  explicit ThreadsRefused(int passing = 0) {
    if (auto* after = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "corvane_refuse_threads_after"))) {
      after(passing);
    }
  }
  ~ThreadsRefused() { Refusal::flip("corvane_refuse_threads", false); }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;
};

struct RandomnessRefused : Refusal {
  RandomnessRefused() : Refusal("corvane_refuse_randomness") {}
};

// Threads refused to the calling thread from now on, or no longer: for a thread the test
// does not run itself (a loop's, reached through a task on it).
inline void refuse_threads_here(bool on) { Refusal::flip("corvane_refuse_threads", on); }

// What is said of a thread the system refused, where a call could not start one.
inline std::string no_thread() { return "no thread could be started: Resource temporarily unavailable"; }

// The program's keychain, each call made with threads refused to the thread that makes it.
class KeychainWithoutThreads final : public bearer::Bearers {
 public:
  std::expected<void, bearer::BearerError> keep(std::string_view router, const bearer::Bearer& bearer) override {
    ThreadsRefused refused;
    return keychain_.keep(router, bearer);
  }
  std::optional<bearer::Bearer> read(std::string_view router) override {
    ThreadsRefused refused;
    return keychain_.read(router);
  }
  std::expected<void, bearer::BearerError> forget(std::string_view router) override {
    ThreadsRefused refused;
    return keychain_.forget(router);
  }

 private:
  bearer::Keychain keychain_;
};

}  // namespace corvane::app::testing

#define NEEDS_REFUSALS()                                                                  \
  if (!corvane::app::testing::Refusal::available())                                       \
    GTEST_SKIP() << "runs with the refusals library preloaded (tests/refusals/)";         \
  static_assert(true)
