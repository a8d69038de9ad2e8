#include "corvane/process/process.hpp"

#include "corvane/process/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "child_side.hpp"
#include "guard_protocol.hpp"

extern char** environ;

// The guard program's bytes, which the build places in this library.
extern "C" const unsigned char corvane_guard_image_begin[];
extern "C" const unsigned char corvane_guard_image_end[];

namespace corvane::process {
namespace {

using Clock = std::chrono::steady_clock;
namespace protocol = guard_protocol;
using Report = protocol::Report;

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

// The paths `execvp` would try for `program`, in its order.
std::vector<std::string> candidates_for(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', at);
    const std::string_view dir = dirs.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return out;
}

// One descriptor the started side holds: `source`, a descriptor of this
// process, or /dev/null where it is `null_input` or `null_output`, moved onto
// its place in the list.
struct Placed {
  static constexpr int null_input = -2;
  static constexpr int null_output = -3;
  int source = null_input;
  bool close_on_exec = false;
};
constexpr int most_placed = 6;

// What the started side needs, made before the start: it may not allocate,
// since it shares this process's memory until it runs what it runs.
struct Start {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<Placed, most_placed> placed{};
  int count = 0;  // descriptors placed, 0 up to this
  const char* directory = nullptr;
  int open_max = 1024;
  // The paths of the program to try in order, when it runs without a guard
  // (a guard is handed them and tries them itself).
  std::vector<const char*> candidates;
  // The placed descriptor of the guard program's image.
  int image = -1;
};

void tell(int report, Report record) { (void)!::write(report, &record, sizeof record); }

// On the started side: places every descriptor of `start` (first a copy of
// each above all the places, so that none overwrites another's source), and
// closes every other. Should one fail, the report (the descriptor placed at
// `report`) tells the starter, and the child ends.
void place_all(const Start& start, int report) {
  std::array<int, most_placed> copies{};
  copies.fill(-1);
  const auto fail = [&] {
    const int error = errno;
    const int told = copies[static_cast<std::size_t>(report)];
    tell(told >= 0 ? told : start.placed[static_cast<std::size_t>(report)].source, {Report::not_run, error});
    ::_exit(127);
  };
  // The report first, so that every failure after it can be told.
  for (int n = 0; n < start.count; ++n) {
    const int i = n == 0 ? report : (n <= report ? n - 1 : n);
    const Placed& placed = start.placed[static_cast<std::size_t>(i)];
    int source = placed.source;
    int opened = -1;
    if (source < 0) {
      opened = ::open("/dev/null", (source == Placed::null_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      source = opened;
    }
    int copy = source < 0 ? -1 : ::fcntl(source, F_DUPFD_CLOEXEC, start.count);
    // A standard stream this process has closed is handed on as /dev/null.
    if (copy < 0 && errno == EBADF && placed.source == i && i <= STDERR_FILENO) {
      opened = ::open("/dev/null", (i == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      copy = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, start.count);
    }
    if (opened >= 0) ::close(opened);
    if (copy < 0) fail();
    copies[static_cast<std::size_t>(i)] = copy;
  }
  for (int i = 0; i < start.count; ++i) {
    const Placed& placed = start.placed[static_cast<std::size_t>(i)];
    if (::dup3(copies[static_cast<std::size_t>(i)], i, placed.close_on_exec ? O_CLOEXEC : 0) != i) fail();
  }
  // Nothing else of this process: not the listener, not a client's
  // connection, not another child's pipe.
  if (::close_range(static_cast<unsigned>(start.count), ~0U, 0) != 0) {
    for (int fd = start.count; fd < start.open_max; ++fd) ::close(fd);
  }
}

// Tells the starter why nothing could be run, and ends.
[[noreturn]] void fail_start(int report, Report::Kind kind) {
  tell(report, {kind, errno});
  ::_exit(127);
}

// The started program's side when it runs without a guard, from the fork to
// the program: only calls that are safe there. Its report is placed after
// the three streams, and closes as the program runs.
[[noreturn]] void become_program(const Start& start) {
  // Every signal at its default; the starting thread blocks them all.
  child_side::all_signals_at_default();
  // A session of its own: no terminal to prompt on, one group to kill.
  ::setsid();
  const int report = start.count - 1;
  place_all(start, report);
  if (start.directory != nullptr && ::chdir(start.directory) != 0) fail_start(report, Report::not_run);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  child_side::run_first(start.candidates.data(), start.candidates.size(), start.argv.data(), start.envp.data());
  fail_start(report, Report::not_run);
}

// The guard's side, from the fork to the guard program, which starts the
// program itself. Every signal stays blocked, as the starting thread left
// them: the guard sets its own.
[[noreturn]] void become_guard(const Start& start) {
  place_all(start, protocol::report);
  if (start.directory != nullptr && ::chdir(start.directory) != 0) fail_start(protocol::report, Report::not_run);
  ::execveat(start.image, "", start.argv.data(), start.envp.data(), AT_EMPTY_PATH);
  fail_start(protocol::report, Report::no_guard);
}

// What the report pipe told once it closed.
struct Told {
  pid_t program = -1;
  std::optional<int> not_run;   // why the program could not be run
  std::optional<int> no_guard;  // why its guard could not be run
};

Told read_report(int report) {
  Told told;
  Report record;
  for (;;) {
    std::size_t have = 0;
    while (have < sizeof record) {
      const ssize_t got = ::read(report, reinterpret_cast<char*>(&record) + have, sizeof record - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return told;
      have += static_cast<std::size_t>(got);
    }
    if (record.kind == Report::program) told.program = record.value;
    if (record.kind == Report::not_run && !told.not_run) told.not_run = record.value;
    if (record.kind == Report::no_guard && !told.no_guard) told.no_guard = record.value;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the started side from the calling thread, which goes on once the
// child runs what it runs or has ended: the child's id.
std::expected<pid_t, int> spawn(const Start& start, void (*become)(const Start&)) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  // No handler of this process may run in the child, which shares its memory
  // until it runs the program (or, under a sanitizer that makes this a fork,
  // not at all): it speaks only through the report.
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    become(start);
    ::_exit(127);
  }
  const int forked = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(forked);
  return pid;
}

// The guard program, run from a sealed copy of its bytes in memory, made at
// the first guarded start and kept for this process's life: an update of
// this program's files, or of the libraries it loaded, cannot change or
// remove it, and a process forked from this one holds it too.
class GuardImage {
 public:
  // The descriptor to execute, or the error number of why there is none.
  // A copy that could not be made (out of descriptors or memory for a
  // moment) is tried again at the next start.
  static std::expected<int, int> descriptor() {
    int state = ready().load();
    if (state < 0) {
      static std::mutex making;
      const std::lock_guard lock(making);
      state = ready().load();
      if (state < 0) {
        state = make({corvane_guard_image_begin, corvane_guard_image_end});
        if (state >= 0) ready().store(state);
      }
    }
    if (state >= 0) return state;
    return std::unexpected(-state);
  }

  // From now on the guard is made of `bytes`, or of its own when empty.
  static void replace(std::span<const unsigned char> bytes) {
    // A start that read the descriptor before may still run it: the old
    // copy stays open.
    ready().store(make(bytes.empty() ? std::span(corvane_guard_image_begin, corvane_guard_image_end) : bytes));
  }

 private:
  static constexpr int unmade = -1'000'000;

  // The descriptor, or a negative number while there is none.
  static std::atomic<int>& ready() {
    static std::atomic<int> state{unmade};
    return state;
  }

  static int make(std::span<const unsigned char> bytes) {
    // Executable where the system asks memory files to say so.
    constexpr unsigned executable = 0x0010U;  // MFD_EXEC
    int fd = ::memfd_create(protocol::name, MFD_CLOEXEC | MFD_ALLOW_SEALING | executable);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(protocol::name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -errno;
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        const int error = wrote < 0 ? errno : EIO;
        ::close(fd);
        return -error;
      }
      at += static_cast<std::size_t>(wrote);
    }
    // Sealed: nothing can write it, grow it or shrink it any more (nor,
    // where the system knows the seal, take its right to run).
    constexpr int no_mode_change = 0x0020;  // F_SEAL_EXEC
    constexpr int sealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    if (::fcntl(fd, F_ADD_SEALS, sealed | no_mode_change) != 0 && ::fcntl(fd, F_ADD_SEALS, sealed) != 0) {
      const int error = errno;
      ::close(fd);
      return -error;
    }
    // Some kernels refuse to run a file open for writing anywhere: the copy
    // kept is opened again for reading only, where /proc allows it.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_only >= 0) {
      ::close(fd);
      fd = read_only;
    }
    return fd;
  }
};

// A program started: its id, its guard's, and this process's end of the
// guard's life line (absent for a program that outlives this process).
struct Started {
  pid_t program = -1;
  pid_t guard = -1;
  int life = -1;
};

struct StartError {
  int error = 0;
  std::string_view what;  // which part of the start it stopped at, or empty
};

// The start of a program that outlives this process: no guard; its report
// comes after its three streams.
std::expected<Started, StartError> start_alone(Start start) {
  PipeEnds report;
  if (!report.open()) return std::unexpected(StartError{errno});
  start.placed[static_cast<std::size_t>(start.count++)] = {report.write, true};
  auto pid = spawn(start, &become_program);
  if (!pid) return std::unexpected(StartError{pid.error()});
  close_fd(report.write);
  const Told told = read_report(report.read);
  if (told.not_run) {
    // It never ran the program: reaped here, its error is the answer.
    reap(*pid);
    return std::unexpected(StartError{*told.not_run});
  }
  return Started{.program = *pid};
}

// The start of a program under its guard: the guard is run first, and starts
// the program itself; either may fail, and then nothing is left running.
std::expected<Started, StartError> start_guarded(Start start, std::vector<std::string>& program_argv,
                                                 std::vector<std::string>& candidates) {
  const auto image = GuardImage::descriptor();
  if (!image) return std::unexpected(StartError{image.error(), "its guard could not be made ready: "});
  PipeEnds report;
  PipeEnds life;
  if (!report.open() || !life.open()) return std::unexpected(StartError{errno});
  start.placed[static_cast<std::size_t>(protocol::life_line)] = {life.read, false};
  start.placed[static_cast<std::size_t>(protocol::report)] = {report.write, false};
  start.placed[protocol::report + 1] = {*image, true};
  start.count = protocol::report + 2;
  start.image = protocol::report + 1;

  std::vector<std::string> guard_texts{protocol::name, std::to_string(candidates.size())};
  guard_texts.insert(guard_texts.end(), candidates.begin(), candidates.end());
  guard_texts.insert(guard_texts.end(), program_argv.begin(), program_argv.end());
  start.argv = pointers_to(guard_texts);

  auto guard = spawn(start, &become_guard);
  if (!guard) return std::unexpected(StartError{guard.error()});
  close_fd(report.write);
  close_fd(life.read);
  const Told told = read_report(report.read);
  // The pipe closed once the program ran or the guard ended; either way the
  // guard ends by itself when there is no program.
  if (told.no_guard) {
    reap(*guard);
    return std::unexpected(StartError{*told.no_guard, "its guard could not be started: "});
  }
  if (told.not_run || told.program <= 0) {
    close_fd(life.write);
    reap(*guard);
    return std::unexpected(StartError{told.not_run.value_or(ECHILD)});
  }
  return Started{told.program, *guard, std::exchange(life.write, -1)};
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

void replace_guard_for_tests(std::span<const unsigned char> image) { GuardImage::replace(image); }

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

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = environment_of(command);
  const std::string directory = command.directory ? command.directory->string() : std::string();

  std::vector<std::string> candidates = candidates_for(command.program);
  Start start;
  start.envp = pointers_to(env_texts);
  start.directory = command.directory ? directory.c_str() : nullptr;
  start.open_max = static_cast<int>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 3, 1 << 20));
  const std::array<std::pair<Stream, int>, 3> streams{
      std::pair{command.input, input.read}, {command.output, output.write}, {command.errors, errors.write}};
  for (int i = 0; i < 3; ++i) {
    const auto [stream, pipe_end] = streams[static_cast<std::size_t>(i)];
    Placed& placed = start.placed[static_cast<std::size_t>(i)];
    placed.source = stream == Stream::pipe ? pipe_end
                    : stream == Stream::inherit ? i
                    : i == STDIN_FILENO ? Placed::null_input
                                        : Placed::null_output;
  }
  start.count = 3;

  std::expected<Started, StartError> started = std::unexpected(StartError{});
  if (command.outlives_this_process) {
    for (const std::string& candidate : candidates) start.candidates.push_back(candidate.c_str());
    start.argv = pointers_to(argv_texts);
    started = start_alone(std::move(start));
  } else {
    started = start_guarded(std::move(start), argv_texts, candidates);
  }
  if (!started) {
    const StartError& why = started.error();
    return std::unexpected(failure(Failure::Kind::not_started, command.program,
                                   "could not be started: " + std::string(why.what) + std::strerror(why.error),
                                   why.error));
  }
  Child child;
  child.pid_ = started->program;
  child.guard_ = started->guard;
  child.life_ = started->life;
  // Where the system offers it, the end is awaited on a descriptor of the
  // process that ends last: the guard, or the program alone.
  child.ending_ = static_cast<int>(::syscall(SYS_pidfd_open, child.guard_ >= 0 ? child.guard_ : child.pid_, 0));
  child.input_ = std::exchange(input.write, -1);
  child.output_ = std::exchange(output.read, -1);
  child.errors_ = std::exchange(errors.read, -1);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      life_(std::exchange(other.life_, -1)),
      ending_(std::exchange(other.ending_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1)),
      exit_(std::move(other.exit_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    guard_ = std::exchange(other.guard_, -1);
    life_ = std::exchange(other.life_, -1);
    ending_ = std::exchange(other.ending_, -1);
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
  close_fd(ending_);
}

void Child::close_input() { close_fd(input_); }

std::optional<Exit> Child::poll() {
  if (pid_ < 0) return exit_;
  if (guard_ >= 0) {
    // The guard ends once the program ended and what it left was killed.
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(guard_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped == 0) return std::nullopt;
    exit_ = reaped == guard_ ? exit_of(status) : Exit{};
    guard_ = pid_ = -1;
    close_fd(life_);
    return exit_;
  }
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
    if (ending_ >= 0 && pid_ >= 0) {
      // Readable once the process has ended.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd ended{ending_, POLLIN, 0};
      if (::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left, 60'000))) >= 0 || errno == EINTR) continue;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

Exit Child::kill() {
  if (pid_ < 0) return exit_.value_or(Exit{});
  if (guard_ >= 0) {
    // The end of the life line is the guard's word to kill it all.
    close_fd(life_);
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(guard_, &status, 0)) < 0 && errno == EINTR) {
    }
    exit_ = reaped == guard_ ? exit_of(status) : Exit{};
    guard_ = pid_ = -1;
    return *exit_;
  }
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
