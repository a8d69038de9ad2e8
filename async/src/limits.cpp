/*
 * Sorts errno values and caught exceptions by the resource the process lacked, and words that
 * together with the limit behind it. The exception overload of `lack_of` unwraps the error code
 * and hands it to the errno overload; a failure that is no shortage gives nothing. The texts are
 * built from a `Lack` and read the soft limit at each call, so they show the value in force then,
 * not the one when the failure happened.
 */
#include "corvane/async/limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <new>
#include <system_error>

#include <boost/system/system_error.hpp>

namespace corvane::async {

namespace {

// One limit as the shell names it.
struct Limit {
  const char* name;
  const char* flag;
  int resource;
  // The shell shows the memory limit in KiB.
  bool in_kib = false;
};

constexpr Limit kDescriptors{"the descriptor limit", "-n", RLIMIT_NOFILE};
constexpr Limit kProcesses{"the process limit", "-u", RLIMIT_NPROC};
constexpr Limit kMemory{"the memory limit", "-v", RLIMIT_AS, true};

// The soft limit now: the one the system holds this process to.
std::string value_of(const Limit& limit) {
  rlimit now{};
  if (::getrlimit(limit.resource, &now) != 0) return "unknown";
  if (now.rlim_cur == RLIM_INFINITY) return "unlimited";
  // The system counts this limit in bytes: 8388608 reads as "8192 KiB", while a descriptor limit
  // of 1024 stays "1024".
  return limit.in_kib ? std::to_string(now.rlim_cur / 1024) + " KiB" : std::to_string(now.rlim_cur);
}

// "the descriptor limit (ulimit -n, now 32)"
std::string with_now(const Limit& limit) {
  return std::string(limit.name) + " (ulimit " + limit.flag + ", now " + value_of(limit) + ")";
}

// "the descriptor limit, ulimit -n, is 32"
std::string with_is(const Limit& limit) {
  return std::string(limit.name) + ", ulimit " + limit.flag + ", is " + value_of(limit);
}

constexpr const char* kSystemTable = "the system's table of open files (fs.file-max)";

}  // namespace

std::optional<Lack> lack_of(int error, bool starting) {
  switch (error) {
    case EMFILE: return Lack::descriptors;
    case ENFILE: return Lack::system_descriptors;
    case ENOMEM: return Lack::memory;
    // The same code also reports a call that would merely block, so it counts as a lack of threads
    // only when one was being started.
    case EAGAIN: return starting ? std::optional(Lack::threads) : std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<Lack> lack_of(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return Lack::memory;
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    // A number has its errno meaning only in these two categories: on Linux, a 24 from another one
    // would pass for EMFILE.
    if (system->code().category() != std::generic_category() && system->code().category() != std::system_category()) {
      return std::nullopt;
    }
    // The standard library throws EAGAIN only where a thread would not start.
    return lack_of(system->code().value(), true);
  }
  if (const auto* boost = dynamic_cast<const boost::system::system_error*>(&failure)) {
    if (boost->code().category() != boost::system::system_category() &&
        boost->code().category() != boost::system::generic_category()) {
      return std::nullopt;
    }
    return lack_of(boost->code().value());
  }
  return std::nullopt;
}

std::string limit_of(Lack lack) {
  switch (lack) {
    case Lack::descriptors: return with_now(kDescriptors);
    case Lack::system_descriptors: return kSystemTable;
    // A new thread takes a process slot and address space for its stack, so either limit may be
    // behind the refusal.
    case Lack::threads: return with_now(kProcesses) + " or " + with_now(kMemory);
    case Lack::memory: return with_now(kMemory);
  }
  return {};
}

std::string shortage(Lack lack) {
  switch (lack) {
    case Lack::descriptors:
    case Lack::system_descriptors: return "no descriptor was free";
    case Lack::threads: return "no thread could be started";
    case Lack::memory: return "no memory was free";
  }
  return {};
}

std::string refused_for_now(Lack lack) {
  switch (lack) {
    case Lack::descriptors: return shortage(lack) + " (" + with_is(kDescriptors) + ")";
    case Lack::system_descriptors: return shortage(lack) + " (" + kSystemTable + " is full)";
    case Lack::threads: return shortage(lack) + " (" + with_is(kProcesses) + ", or " + with_is(kMemory) + ")";
    case Lack::memory: return shortage(lack) + " (" + with_is(kMemory) + ")";
  }
  return {};
}

}  // namespace corvane::async
