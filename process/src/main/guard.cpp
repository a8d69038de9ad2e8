// corvane-guard: the small program every program that ends with its starter
// is started by. It starts that one program itself and then watches it: it
// leads a session of its own, is the reaper of every orphan below it, and
// holds the read end of a pipe whose only write end its starter keeps. When
// that end closes (the starter let the program go, or the starter ended,
// killed too) or the program ends, it kills the program's group and then,
// round by round, every process left below it, each reparented to it as its
// parent dies, and ends as the program ended.
//
// It ends only what it started: it takes no process id from anywhere, and
// what it kills is its own program's group and its own children. It is
// linked statically against the C library and nothing else, so nothing it
// loads can change or vanish under it; the kit runs it from a sealed copy
// in memory.
//
// Its descriptors, arguments and records are those of guard_protocol.hpp.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "../child_side.hpp"
#include "../guard_protocol.hpp"

extern char** environ;

namespace {

namespace child_side = corvane::process::child_side;
namespace protocol = corvane::process::guard_protocol;

void tell(protocol::Report record) { (void)!::write(protocol::report, &record, sizeof record); }

void say(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  (void)!::write(STDERR_FILENO, text, length);
}

// Writes the decimal digits of `value` at `out`; where they end.
char* digits(char* out, long value) {
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

// The whole non-negative decimal number `text`, or -1.
long number(const char* text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9' || value > 1'000'000) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

bool is_pipe(int fd) {
  struct stat about {};
  return ::fstat(fd, &about) == 0 && S_ISFIFO(about.st_mode);
}

// The program's side, from the fork to the program. Its streams are already
// in place; every other descriptor here closes as it runs, the report among
// them, which so tells the guard the program runs.
[[noreturn]] void become(char** candidates, int count, char** argv, pid_t guard) {
  child_side::all_signals_at_default();
  // A session of its own: no terminal to prompt on, one group to kill.
  ::setsid();
  // Should the guard be killed, the program goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != guard) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  child_side::run_first(candidates, static_cast<std::size_t>(count), argv, environ);
  tell({protocol::Report::not_run, errno});
  ::_exit(127);
}

// Starts the program: its id, or -1 with errno set. Nothing of the caller's
// frame lives across the fork.
__attribute__((noinline)) pid_t start_program(char** candidates, int count, char** argv) {
  const pid_t self = ::getpid();
  const pid_t program = ::vfork();
  if (program == 0) become(candidates, count, argv, self);
  return program;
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
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number && pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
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
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->length;
      if (entry->name[0] < '1' || entry->name[0] > '9') continue;
      if (parent_of(entry->name) != self) continue;
      const long pid = number(entry->name);
      if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
  return true;
}

// Ends the program's group and everything left below this process; the
// program's wait status. The program is this process's own unreaped child
// until here, so neither its id nor its group's can have gone to another.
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

// Waits for the end: the life line's end, a signal asking it, or the
// program's end, reaping the orphans that end meanwhile.
void await_end(pid_t program, int signals) {
  for (;;) {
    pollfd watched[2] = {{protocol::life_line, POLLIN, 0}, {signals, POLLIN, 0}};
    const int ready = ::poll(watched, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 100);
    if (ready < 0 && errno != EINTR) return;
    // Anything on the life line is its end: nothing is ever written to it.
    if (watched[0].revents != 0) return;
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
      if (child.si_pid == program) return;
      int ignored = 0;
      ::waitpid(child.si_pid, &ignored, WNOHANG);
    }
    if (ending) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, protocol::name);
  const long count = argc > 1 ? number(argv[1]) : -1;
  if (count < 1 || count > argc - 3 || !is_pipe(protocol::life_line) || !is_pipe(protocol::report)) {
    say("corvane-guard: this program guards one program for the process that starts it, which hands it its "
        "pipes; it is not started by hand\n");
    return 2;
  }
  // Every signal at its default, but a broken report pipe, which must not
  // end the guard before its sweep; the ones that ask it to end are read
  // below.
  child_side::all_signals_at_default();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t asked;
  sigemptyset(&asked);
  const int asking[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};
  for (int signal : asking) sigaddset(&asked, signal);
  ::sigprocmask(SIG_SETMASK, &asked, nullptr);
  // A session of its own, out of reach of a signal to its starter's group.
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int signals = ::signalfd(-1, &asked, SFD_CLOEXEC);
  // None of the guard's own descriptors reaches the program.
  ::fcntl(protocol::life_line, F_SETFD, FD_CLOEXEC);
  ::fcntl(protocol::report, F_SETFD, FD_CLOEXEC);

  const pid_t program = start_program(argv + 2, static_cast<int>(count), argv + 2 + count);
  if (program < 0) {
    tell({protocol::Report::not_run, errno});
    return 127;
  }
  tell({protocol::Report::program, program});
  ::close(protocol::report);
  // The program's streams are its own now: the guard keeps none of them
  // open, so their far ends see the program's end when it comes.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > STDERR_FILENO) ::close(null);
  await_end(program, signals);
  end_as(sweep(program));
}
