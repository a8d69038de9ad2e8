#include "corvane/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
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

// What the started program's side needs, made before it is started: the
// child may not allocate, since it shares this process's memory until it
// runs the program.
struct Start {
  std::vector<std::string> candidates;  // the program's paths to try, in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<Stream, 3> streams{};
  std::array<int, 3> pipe_ends{-1, -1, -1};  // the child's end of each pipe
  const char* directory = nullptr;
  bool ends_with_parent = true;
};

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

// The child's side of one standard stream: the pipe's end moved onto it,
// /dev/null opened on it, or this process's own left in place.
bool place(Stream stream, int target, int pipe_end) {
  switch (stream) {
    case Stream::pipe:
      if (pipe_end == target) return ::fcntl(target, F_SETFD, 0) == 0;
      return ::dup2(pipe_end, target) == target;
    case Stream::null: {
      const int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (fd < 0) return false;
      if (fd == target) return true;
      const bool moved = ::dup2(fd, target) == target;
      ::close(fd);
      return moved;
    }
    case Stream::inherit: return true;
  }
  return true;
}

// What the started side tells the starting one over the report pipe, one
// record each: why the program could not be run, or (from a guard) the id of
// the program it started.
struct Report {
  enum Kind : int { error = 0, program = 1 };
  int kind = error;
  int value = 0;
};

void tell(int report, Report record) { (void)!::write(report, &record, sizeof record); }

// Tells the parent why the program could not be run, and ends.
[[noreturn]] void fail_start(int report) {
  tell(report, {Report::error, errno});
  ::_exit(127);
}

// The started program's side, from the fork to the program: only calls that
// are safe there. A failure is written to `report`, which closes when the
// program runs.
[[noreturn]] void become(const Start& start, int report, pid_t parent) {
  // Every signal at its default; the thread that started it blocks them all.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &dfl, nullptr);
  // A session of its own: no terminal to prompt on, one group to kill.
  ::setsid();
  if (start.ends_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  const std::array<int, 3> targets{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!place(start.streams[i], targets[i], start.pipe_ends[i])) fail_start(report);
  }
  if (start.directory != nullptr && ::chdir(start.directory) != 0) fail_start(report);
  // Nothing of this process beyond the three streams: not the listener, not
  // a client's connection, not another child's pipe. The report closes on
  // its own as the program runs.
  const auto first = static_cast<unsigned>(STDERR_FILENO + 1);
  const auto kept = static_cast<unsigned>(report);
  if ((kept > first && ::close_range(first, kept - 1, 0) != 0) || ::close_range(kept + 1, ~0U, 0) != 0) {
    for (int fd = STDERR_FILENO + 1, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  for (const std::string& candidate : start.candidates) {
    ::execve(candidate.c_str(), start.argv.data(), start.envp.data());
    if (errno == EACCES) denied = true;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ESTALE && errno != ENODEV &&
        errno != ETIMEDOUT) {
      break;
    }
  }
  if (denied && (errno == ENOENT || errno == ENOTDIR)) errno = EACCES;
  fail_start(report);
}

// What the report pipe told once it closed: the program's id (from a
// guard), and why it could not be run, if it could not.
struct Told {
  pid_t program = -1;
  std::optional<int> error;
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
    if (record.kind == Report::error && !told.error) told.error = record.value;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the program from the calling thread: its id, or the error number.
std::expected<pid_t, int> start_here(const Start& start) {
  PipeEnds report;
  if (!report.open()) return std::unexpected(errno);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  // The child shares this memory until it runs the program (or, under a
  // sanitizer that makes this a fork, not at all): it speaks only through
  // the report.
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) become(start, report.write, parent);
  const int forked = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(forked);
  close_fd(report.write);
  const Told told = read_report(report.read);
  if (!told.error) return pid;
  // It never ran the program: reaped here, its error is the answer.
  reap(pid);
  return std::unexpected(*told.error);
}

// ---- The guard ----
//
// Linux's parent-death signal reaches only this process's own children, and a
// program's children may leave its process group, its session, or ignore
// every signal but SIGKILL. So a program that ends with this process is
// started by a guard: a fork of this process that runs no program of its
// own. It leads a session of its own (out of reach of a signal to this
// process's group), is the reaper of every orphan below it, and holds the
// read end of a pipe whose only write end this process keeps. When that end
// closes (the child object goes, or this process ends, killed too) or the
// program ends, the guard kills the program's group and then, round by round,
// every process left below it, each reparented to it as its parent dies, and
// ends as the program ended. Everything here runs between a fork of a
// threaded process and its end: system calls only, no allocation.
//
// The guard lives as long as its program, hours for an agent, and a fork
// keeps every page of this process that this process writes afterwards. So
// once the program has run for a moment, the guard executes this very
// program file again under a name no real invocation has; that image enters
// the wait below before main and holds nothing of this process. Should that
// fail, the forked image waits itself.

// Writes the decimal digits of `value` at `out`; where they end.
char* digits(char* out, long value) {
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

// The parent of process `pid` as /proc tells it, or -1 (gone, or a zombie
// that needs only reaping).
pid_t parent_of(const char* pid) {
  char path[48] = "/proc/";
  char* at = path + 6;
  while (*pid != '\0' && at < path + 40) *at++ = *pid++;
  for (const char* rest = "/stat"; *rest != '\0';) *at++ = *rest++;
  *at = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[256];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return -1;
  stat[got] = '\0';
  // "pid (name) state ppid ...": the name may hold anything, up to 15 bytes.
  const char* close = nullptr;
  for (const char* c = stat; *c != '\0'; ++c) {
    if (*c == ')') close = c;
  }
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  if (close[2] == 'Z') return -1;
  long ppid = 0;
  for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
  return static_cast<pid_t>(ppid);
}

// Kills every child /proc lists for this process's one thread; whether the
// list could be read (a kernel may not keep it).
bool kill_listed_children(pid_t self) {
  char path[64] = "/proc/self/task/";
  char* at = path + 16;
  at = digits(at, self);
  for (const char* rest = "/children"; *rest != '\0';) *at++ = *rest++;
  *at = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char listed[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    const ssize_t got = ::read(fd, listed, sizeof listed);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (listed[i] >= '0' && listed[i] <= '9') {
        pid = pid * 10 + (listed[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
  return true;
}

// Kills every living child of this process; whether /proc could be read.
bool kill_children() {
  const pid_t self = ::getpid();
  if (kill_listed_children(self)) return true;
  // Every process's parent, looked up one by one.
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) static char entries[16384];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct Entry {
        std::uint64_t inode;
        std::int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      if (entry->name[0] < '1' || entry->name[0] > '9') continue;
      if (parent_of(entry->name) != self) continue;
      long pid = 0;
      for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
  return true;
}

// Ends the program's group and everything left below this process; the
// program's wait status.
int sweep(pid_t program) {
  int status = 0;
  bool reaped = false;
  ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  // Each round kills the children there are and reaps one or more: an orphan
  // of a process just killed becomes a child for the next round. The rounds
  // end when nothing is left to reap; their count is bounded in case /proc
  // keeps showing a process that cannot die.
  for (int round = 0; round < 100000; ++round) {
    // Without /proc what is left cannot be found: it goes to init.
    if (!kill_children() && reaped) break;
    int got = 0;
    pid_t ended = -1;
    while ((ended = ::waitpid(-1, &got, 0)) < 0 && errno == EINTR) {
    }
    if (ended < 0) break;  // no child left
    if (ended == program) {
      status = got;
      reaped = true;
    }
    while ((ended = ::waitpid(-1, &got, WNOHANG)) > 0) {
      if (ended == program) {
        status = got;
        reaped = true;
      }
    }
  }
  return status;
}

// Ends this guard as the program ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::kill(::getpid(), signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// Milliseconds since some fixed moment, from the monotonic clock.
long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits for the guard's end (the life line's end, a signal asking it, or the
// program's end), reaping the orphans that end meanwhile; false when
// `within_ms` passed first (a negative one never passes). Shared by the
// forked guard and its image executed anew.
bool await_end(pid_t program, int life, int signals, int within_ms) {
  const long long deadline = within_ms < 0 ? -1 : now_ms() + within_ms;
  for (;;) {
    int wait_ms = signals >= 0 ? -1 : 100;
    if (deadline >= 0) {
      const long long left = deadline - now_ms();
      if (left <= 0) return false;
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    pollfd watched[2] = {{life, POLLIN, 0}, {signals, POLLIN, 0}};
    const int ready = ::poll(watched, signals >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return true;
    // Anything on the life line is its end: nothing is ever written to it.
    if (watched[0].revents != 0) return true;
    bool ending = false;
    if (signals >= 0 && watched[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo != SIGCHLD) {
        ending = true;
      }
    }
    // Orphans that ended are reaped as they end; the program's own end is
    // looked at without reaping it, so its group stays its own to kill.
    for (;;) {
      siginfo_t child{};
      if (::waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0 || child.si_pid == 0) break;
      if (child.si_pid == program) return true;
      int ignored = 0;
      ::waitpid(child.si_pid, &ignored, WNOHANG);
    }
    if (ending) return true;
  }
}

// The guard from its end on: ends the program's group and everything left
// below it, and ends as the program did.
[[noreturn]] void watch(pid_t program, int life, int signals) {
  await_end(program, life, signals, -1);
  end_as(sweep(program));
}

// The name the guard's image executed anew runs under: no path, nothing a
// person or a shell would start a program as.
constexpr char guard_name[] = "corvane guard";

// Executes this program's file again (the one this process runs, even when
// the file was replaced since) as a guard of `program`; returns only if it
// could not. Only the life line and the signals are open, and they stay
// open; the three standard streams go to /dev/null, so that nothing the new
// image's libraries say at their start lands in either of them. The session,
// the reaper's role, the signal mask the signals rely on and the program as
// a child all go through the execution unchanged. An image that the loader
// cannot start once the file is executed (a library it needs removed since
// this process began) ends the guard with 127, and the program with it.
void reexecute(pid_t program, int life, int signals) {
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (fd != life && fd != signals && fd != null) ::dup2(null, fd);
    }
    if (null > STDERR_FILENO) ::close(null);
  }
  if (::fcntl(life, F_SETFD, 0) != 0 || (signals >= 0 && ::fcntl(signals, F_SETFD, 0) != 0)) return;
  char life_text[24];
  char signals_text[24];
  char program_text[24];
  *digits(life_text, life) = '\0';
  *digits(signals_text, signals) = '\0';
  *digits(program_text, program) = '\0';
  // The name /proc shows for it, as the forked guard had it.
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
  char* const argv[] = {const_cast<char*>(guard_name), life_text, signals_text, program_text, name, nullptr};
  ::execve("/proc/self/exe", argv, environ);
}

// The whole decimal number `text`, or nothing.
std::optional<int> number(const char* text) {
  const char* at = text;
  const bool negative = *at == '-';
  if (negative) ++at;
  if (*at == '\0') return std::nullopt;
  long value = 0;
  for (; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9' || value > 0x7fffffff) return std::nullopt;
    value = value * 10 + (*at - '0');
  }
  if (value > 0x7fffffff) return std::nullopt;
  return static_cast<int>(negative ? -value : value);
}

// The guard's image executed anew starts here, before any static object of
// the program is made and before main, which it never reaches.
__attribute__((constructor(101))) void enter_guard(int argc, char** argv, char** /*envp*/) {
  if (argc != 5 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], guard_name) != 0) return;
  const auto life = number(argv[1]);
  const auto signals = number(argv[2]);
  const auto program = number(argv[3]);
  if (!life || !signals || !program || *life < 0 || *program <= 0) return;
  if (argv[4][0] != '\0') ::prctl(PR_SET_NAME, argv[4]);
  watch(*program, *life, *signals);
}

[[noreturn]] void guard(const Start& start, int report, int life) {
  // Every signal at its default and blocked (as the starting thread left
  // them): the ones that ask it to end are read below.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &dfl, nullptr);
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t asked;
  sigemptyset(&asked);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&asked, signal);
  const int signals = ::signalfd(-1, &asked, SFD_CLOEXEC);

  const pid_t self = ::getpid();
  const pid_t program = ::vfork();
  if (program == 0) become(start, report, self);
  if (program < 0) {
    tell(report, {Report::error, errno});
    ::_exit(127);
  }
  tell(report, {Report::program, program});
  // Nothing of this process stays open here but the life line and the
  // signals: not the program's pipes, and in particular no other guard's
  // life line, which would keep that guard from seeing its end.
  const int low = signals < life ? signals : life;
  const int high = signals < life ? life : signals;
  const auto closes = [](int from, int to) {
    if (from <= to && ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) != 0) {
      for (int fd = from; fd <= to; ++fd) ::close(fd);
    }
  };
  closes(STDIN_FILENO, low - 1);
  closes(low + 1, high - 1);
  if (::close_range(static_cast<unsigned>(high) + 1, ~0U, 0) != 0) {
    for (int fd = high + 1, last = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < last; ++fd) ::close(fd);
  }
  // A program that ends soon, as most do (git, tar), is not worth the new
  // image, whose libraries take the desktop program a tenth of a second to
  // load, nor does its guard keep much of this process meanwhile.
  constexpr int soon_ms = 500;
  if (await_end(program, life, signals, soon_ms)) end_as(sweep(program));
  reexecute(program, life, signals);
  watch(program, life, signals);
}

// A program started under a guard: the program's id, the guard's, and this
// process's end of the life line.
struct Guarded {
  pid_t program = -1;
  pid_t guard = -1;
  int life = -1;
};

std::expected<Guarded, int> start_guarded(const Start& start) {
  PipeEnds report;
  PipeEnds life;
  if (!report.open() || !life.open()) return std::unexpected(errno);
  // Called on the starting thread, which blocks every signal.
  const pid_t pid = ::fork();
  if (pid == 0) guard(start, report.write, life.read);
  if (pid < 0) return std::unexpected(errno);
  close_fd(report.write);
  close_fd(life.read);
  const Told told = read_report(report.read);
  if (told.error || told.program < 0) {
    close_fd(life.write);
    reap(pid);
    return std::unexpected(told.error.value_or(ECHILD));
  }
  return Guarded{told.program, pid, std::exchange(life.write, -1)};
}

// The one thread that starts the programs that end with this process. It is
// never stopped: the object is made once per process and never destroyed, so
// that it outlives whatever static object still starts programs as the
// process ends. A process forked from this one has no such thread: it makes
// its own when it first starts a program.
class Starter {
 public:
  static Starter& get() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, &forget) == 0; }();
    (void)registered;
    std::lock_guard lock(*making());
    if (current() == nullptr) current() = new Starter();
    return *current();
  }

  std::expected<Guarded, int> start(const Start& start) {
    Job job{&start};
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    wake_.notify_one();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job.done; });
    return job.started;
  }

 private:
  struct Job {
    const Start* start;
    std::expected<Guarded, int> started = std::unexpected(0);
    bool done = false;  // guarded by mutex_
  };

  Starter() {
    std::thread([this] { serve(); }).detach();
  }

  static Starter*& current() {
    static Starter* starter = nullptr;
    return starter;
  }
  static std::mutex*& making() {
    static std::mutex* mutex = new std::mutex();
    return mutex;
  }
  // In a forked child, alone on its thread: the parent's starter and its
  // lock stay behind, untouched. A guard is such a child too, and allocates
  // nothing after the fork: the fresh lock is made in storage of its own.
  static void forget() {
    alignas(std::mutex) static unsigned char fresh[sizeof(std::mutex)];
    making() = ::new (fresh) std::mutex();
    current() = nullptr;
  }

  void serve() {
    // No signal handler ever runs here, nor in a child before it is reset.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      auto started = start_guarded(*job->start);
      {
        std::lock_guard lock(mutex_);
        job->started = started;
        job->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // guarded by mutex_
};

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

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = environment_of(command);
  const std::string directory = command.directory ? command.directory->string() : std::string();

  Start start;
  start.candidates = candidates_for(command.program);
  start.argv = pointers_to(argv_texts);
  start.envp = pointers_to(env_texts);
  start.streams = {command.input, command.output, command.errors};
  start.pipe_ends = {input.read, output.write, errors.write};
  start.directory = command.directory ? directory.c_str() : nullptr;
  start.ends_with_parent = !command.outlives_this_process;

  std::expected<Guarded, int> started = std::unexpected(0);
  if (start.ends_with_parent) {
    started = Starter::get().start(start);
  } else if (auto alone = start_here(start)) {
    started = Guarded{.program = *alone};
  } else {
    started = std::unexpected(alone.error());
  }
  if (!started) {
    return std::unexpected(failure(Failure::Kind::not_started, command.program,
                                   std::string("could not be started: ") + std::strerror(started.error()),
                                   started.error()));
  }
  Child child;
  child.pid_ = started->program;
  child.guard_ = started->guard;
  child.life_ = started->life;
  child.input_ = std::exchange(input.write, -1);
  child.output_ = std::exchange(output.read, -1);
  child.errors_ = std::exchange(errors.read, -1);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      life_(std::exchange(other.life_, -1)),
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
