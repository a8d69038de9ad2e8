#include "corvane/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace corvane::process {
namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends of one pipe, closed on every path that does not hand them on.
struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() = default;
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;
  ~PipeEnds() {
    close_fd(read);
    close_fd(write);
  }
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

// The posix_spawn records, destroyed once the program is started.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::string_view name = line.substr(0, line.find('='));
    const auto matches = [&](const std::string& prefix) { return name.starts_with(prefix); };
    const auto replaced = [&](const auto& pair) { return pair.first == name; };
    if (std::ranges::any_of(command.dropped, matches) || std::ranges::any_of(command.set, replaced)) continue;
    out.emplace_back(line);
  }
  for (const auto& [name, value] : command.set) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The child's side of one standard stream: the pipe's end moved onto it,
// /dev/null opened on it, or this process's own left in place.
void place(SpawnSetup& setup, Stream stream, int target, int pipe_end) {
  switch (stream) {
    case Stream::pipe: posix_spawn_file_actions_adddup2(&setup.actions, pipe_end, target); break;
    case Stream::null:
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                       0);
      break;
    case Stream::inherit: break;
  }
}

Exit exit_of(int status) {
  Exit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

Failure failure(Failure::Kind kind, const std::string& program, std::string_view what, int error = 0) {
  return Failure{kind, program + " " + std::string(what), error};
}

}  // namespace

std::expected<Child, Failure> Child::start(const Command& command) {
  PipeEnds input;
  PipeEnds output;
  PipeEnds errors;
  for (auto [stream, ends] : {std::pair{command.input, &input}, {command.output, &output}, {command.errors, &errors}}) {
    if (stream == Stream::pipe && !ends->open()) {
      const int error = errno;
      return std::unexpected(failure(Failure::Kind::not_started, command.program,
                                     std::string("could not be started: ") + std::strerror(error), error));
    }
  }

  SpawnSetup setup;
  place(setup, command.input, STDIN_FILENO, input.read);
  place(setup, command.output, STDOUT_FILENO, output.write);
  place(setup, command.errors, STDERR_FILENO, errors.write);
  if (command.directory) posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory->c_str());
  // Nothing of this process beyond the three streams: not the listener, not
  // a client's connection, not another child's pipe.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A session of its own, every signal at its default and none blocked.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<std::string> env_texts = environment_of(command);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawned != 0) {
    return std::unexpected(failure(Failure::Kind::not_started, command.program,
                                   std::string("could not be started: ") + std::strerror(spawned), spawned));
  }
  Child child;
  child.pid_ = pid;
  child.input_ = std::exchange(input.write, -1);
  child.output_ = std::exchange(output.read, -1);
  child.errors_ = std::exchange(errors.read, -1);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1)),
      exit_(std::move(other.exit_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    errors_ = std::exchange(other.errors_, -1);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(input_);
  close_fd(output_);
  close_fd(errors_);
  if (pid_ >= 0) kill();
}

void Child::close_input() { close_fd(input_); }

std::optional<Exit> Child::poll() {
  if (pid_ < 0) return exit_;
  // Looked at without reaping: while the program is not reaped its id, and
  // so its group's, cannot be taken by another process, so the kill below
  // reaches only what it left behind.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    pid_ = -1;  // reaped elsewhere: its end is unknown
    exit_ = Exit{};
    return exit_;
  }
  if (info.si_pid == 0) return std::nullopt;
  return kill();
}

std::optional<Exit> Child::wait_until(Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (auto exit = poll()) return exit;
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

Exit Child::kill() {
  if (pid_ < 0) return exit_.value_or(Exit{});
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  exit_ = reaped == pid_ ? exit_of(status) : Exit{};
  pid_ = -1;
  return *exit_;
}

std::expected<Finished, Failure> run(const Command& command, const Limits& limits) {
  const auto deadline = Clock::now() + limits.time;
  auto child = Child::start(command);
  if (!child) return std::unexpected(std::move(child.error()));
  child->close_input();

  Finished finished;
  std::array<pollfd, 2> watched{pollfd{child->output(), POLLIN, 0}, pollfd{child->errors(), POLLIN, 0}};
  std::array<std::string*, 2> into{&finished.output, &finished.errors};
  std::array<char, 65536> buffer;
  const auto open = [&] { return std::ranges::any_of(watched, [](const pollfd& p) { return p.fd >= 0; }); };
  while (open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child->kill();
      return std::unexpected(failure(Failure::Kind::timed_out, command.program,
                                     "did not end within " + std::to_string(limits.time.count()) + " ms"));
    }
    for (auto& p : watched) p.revents = 0;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      child->kill();
      return std::unexpected(failure(Failure::Kind::lost, command.program, "could not be read"));
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) continue;
      const ssize_t got = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        watched[i].fd = -1;  // the end of that stream
        continue;
      }
      into[i]->append(buffer.data(), static_cast<std::size_t>(got));
      if (into[i]->size() > limits.output) {
        child->kill();
        return std::unexpected(failure(Failure::Kind::too_much_output, command.program,
                                       "wrote more than " + std::to_string(limits.output) + " bytes"));
      }
    }
  }
  // Its streams are closed; the program normally ends at once.
  auto exit = child->wait_until(deadline);
  if (!exit) {
    child->kill();
    return std::unexpected(failure(Failure::Kind::timed_out, command.program,
                                   "did not end within " + std::to_string(limits.time.count()) + " ms"));
  }
  finished.exit = *exit;
  return finished;
}

}  // namespace corvane::process
