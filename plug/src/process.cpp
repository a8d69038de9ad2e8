/*
 * Starts a program and gathers what it writes to standard output, with one deadline fixed at entry
 * for reading and waiting together. run() sets up the pipe and the spawn, reads until the pipe
 * ends, then polls for the exit status. When the deadline passes in either phase, kill_and_reap
 * ends the child and the output gathered so far is dropped.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvane::plug::process {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // The -1 makes a later call or the destructor do nothing; by then the number may belong to
  // another descriptor.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// This process's environment with `env` set over it.
std::vector<std::string> environment(std::span<const std::pair<std::string, std::string>> env) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::string_view key = line.substr(0, line.find('='));
    // Entries to be replaced are left out, as two entries with the same name would leave it open
    // which one the program sees.
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == key; });
    if (!replaced) out.emplace_back(line);
  }
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The pointers reach into `texts`, which must stay alive and unchanged until the spawn; the null
// ends the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Kills the child's process group (it leads its own) and reaps the child.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Waiting leaves no zombie; a signal that interrupts the wait only restarts it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<Outcome> run(const std::string& program, std::span<const std::string> args,
                           std::span<const std::pair<std::string, std::string>> env,
                           std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;

  int ends[2];
  // Close-on-exec keeps children started by other threads from holding the write end open, which
  // would delay the end of output.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: no controlling terminal to prompt on, and one process
  // group, so that a limit kills whatever it started too.
  sigset_t defaults;
  // Ignored and blocked signals survive exec, so the child is given SIGPIPE's default action and
  // an empty mask.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = environment(env);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While this process held a write end, the reads below would never see the end of output.
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  Outcome outcome;
  char buffer[65536];
  for (;;) {
    // Rounds down, so 0.4 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    pollfd watch{read_end.fd, POLLIN, 0};
    // Waits at most 100 ms at a time, which also keeps the value within int.
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    if (ready <= 0) continue;
    const ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
    if (got > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of output
  }

  // The output ended; the program normally exits at once.
  for (;;) {
    int status = 0;
    // Does not block, because the program may close its output and run on, and the deadline must
    // still hold.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A program ended by a signal still yields an outcome, with exited_zero false.
      outcome.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return outcome;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace corvane::plug::process
