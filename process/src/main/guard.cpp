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
// what it kills is its own program's group and its own children. It finds
// those in whatever /proc is mounted, whose numbers may be another PID
// namespace's (a sandbox may keep the one of the namespace above), and
// signals each by its number in the guard's own namespace only once it has
// proved it a child it has not reaped, whose number no other process can
// hold. Once its program has ended it ends within a bound, even where
// something below it cannot be found or will not die. It is linked
// statically against the C library and nothing else, so nothing it loads can
// change or vanish under it; the kit runs it from a sealed copy in memory.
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

// What a process's status file in /proc tells: the number of its parent and
// its own numbers, in every PID namespace from the one that mounted /proc
// down to its own. Those numbers are the mounting namespace's, which need not
// be the guard's: a sandbox may keep an outer /proc.
struct Status {
  long parent = -1;
  long ids[33] = {};  // PID namespaces nest 32 deep at most
  int levels = 0;
};

// Reads /proc/`name`/status; false where it cannot be read. A kernel that
// shows no NSpid line gives the one number its Pid line shows.
bool read_status(const char* name, Status& out) {
  char path[48] = "/proc/";
  char* at = path + 6;
  while (*name != '\0' && at < path + 32) *at++ = *name++;
  for (const char* rest = "/status"; *rest != '\0';) *at++ = *rest++;
  *at = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Read line by line as it comes: a long Groups line may stand before NSpid.
  enum class In { key, skipped, parent, pid, ids } in = In::key;
  char key[8];
  int kept = 0;
  long value = -1;
  long pid = -1;
  out = Status{};
  const auto take = [&] {
    if (value < 0) return;
    if (in == In::parent) out.parent = value;
    if (in == In::pid) pid = value;
    if (in == In::ids && out.levels < 33) out.ids[out.levels++] = value;
    value = -1;
  };
  static char chunk[1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (in == In::key) {
        if (c == ':') {
          key[kept] = '\0';
          const auto is = [&](const char* name) {
            int n = 0;
            while (name[n] != '\0' && name[n] == key[n]) ++n;
            return name[n] == '\0' && key[n] == '\0';
          };
          in = is("PPid") ? In::parent : is("Pid") ? In::pid : is("NSpid") ? In::ids : In::skipped;
        } else if (c == '\n') {
          kept = 0;
        } else if (kept < static_cast<int>(sizeof key) - 1) {
          key[kept++] = c;
        } else {
          in = In::skipped;
        }
      } else if (in != In::skipped && c >= '0' && c <= '9') {
        value = value > 100'000'000 ? 100'000'000 : (value < 0 ? 0 : value) * 10 + (c - '0');
      } else if (in != In::skipped) {
        take();
      }
      if (c == '\n' && in != In::key) {
        in = In::key;
        kept = 0;
      }
    }
  }
  take();
  ::close(fd);
  if (out.levels == 0 && pid > 0) out.ids[out.levels++] = pid;
  return out.levels > 0;
}

// The guard as the mounted /proc knows it: its number there, and which of a
// status's numbers is the one of the guard's own namespace. Unknown where
// /proc is missing, belongs to a namespace the guard is not in, or says of
// the guard a number that is not its own.
struct Self {
  long in_proc = -1;
  int level = -1;
};

Self find_self() {
  Status status;
  if (!read_status("self", status) || status.ids[status.levels - 1] != ::getpid()) return {};
  return {status.ids[0], status.levels - 1};
}

// Whether `pid` is a child of this process that it has not reaped: only then
// can no other process hold that number, so only then is it safe to signal.
bool own_unreaped_child(pid_t pid) {
  siginfo_t info{};
  int answer = 0;
  while ((answer = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  return answer == 0;
}

// Kills the process /proc numbers `name` (`listed` among this guard's
// children, else any) where it is this guard's own child, by the number it has
// in the guard's namespace: the same where /proc is that namespace's, else
// the one its status gives for that namespace.
void kill_if_own(const Self& self, const char* name, bool listed) {
  long own = -1;
  if (listed && self.level == 0) {
    own = number(name);
  } else {
    Status status;
    if (!read_status(name, status) || status.parent != self.in_proc || status.levels <= self.level) return;
    own = status.ids[self.level];
  }
  if (own > 0 && own_unreaped_child(static_cast<pid_t>(own))) ::kill(static_cast<pid_t>(own), SIGKILL);
}

// Kills every child /proc lists for this process's one thread; whether the
// list could be read (a kernel may not keep it).
bool kill_listed_children(const Self& self) {
  char path[64] = "/proc/self/task/";
  char* at = path + 16;
  at = digits(at, self.in_proc);
  for (const char* rest = "/children"; *rest != '\0';) *at++ = *rest++;
  *at = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char listed[4096];
  char name[24];
  int length = 0;
  const auto consider = [&] {
    if (length == 0) return;
    name[length] = '\0';
    kill_if_own(self, name, true);
    length = 0;
  };
  for (;;) {
    const ssize_t got = ::read(fd, listed, sizeof listed);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (listed[i] >= '0' && listed[i] <= '9') {
        if (length < static_cast<int>(sizeof name) - 1) name[length++] = listed[i];
      } else {
        consider();
      }
    }
  }
  consider();
  ::close(fd);
  return true;
}

// Kills every living child of this process that it can find and prove its
// own; nothing where /proc cannot tell which processes those are.
void kill_children(const Self& self) {
  if (self.level < 0 || kill_listed_children(self)) return;
  // Every process's parent, looked up one by one.
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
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
      kill_if_own(self, entry->name, false);
    }
  }
  ::close(dir);
}

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

// Ends the program's group and everything left below this process, within
// the bound; the program's wait status (killed, where even it outlasted the
// bound). The program is this process's own unreaped child until here, so
// neither its id nor its group's can have gone to another.
int sweep(pid_t program, int signals) {
  const long deadline = now_ms() + protocol::sweep_bound_ms;
  int status = SIGKILL;
  ::kill(-program, SIGKILL);
  ::kill(program, SIGKILL);
  // Each round reaps what ended and kills the children there are: an orphan
  // of a process just killed becomes a child for the next round. The rounds
  // end when nothing is left to reap, or at the bound, where what is left
  // could not be found or will not die: it goes to the reaper above.
  Self self;
  bool looked = false;
  for (;;) {
    pid_t ended = -1;
    int got = 0;
    while ((ended = ::waitpid(-1, &got, WNOHANG)) > 0 || (ended < 0 && errno == EINTR)) {
      if (ended == program) status = got;
    }
    if (ended < 0) break;  // no child left
    if (!looked) {
      self = find_self();
      looked = true;
    }
    kill_children(self);
    const long left = deadline - now_ms();
    if (left <= 0) break;
    // Woken by a child's end, or a moment later to look again for orphans
    // whose parent ended without a word to this process.
    pollfd woken{signals, POLLIN, 0};
    if (::poll(&woken, signals >= 0 ? 1 : 0, static_cast<int>(left < 10 ? left : 10)) > 0) {
      signalfd_siginfo drained[8];
      (void)!::read(signals, drained, sizeof drained);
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
  const int signals = ::signalfd(-1, &asked, SFD_CLOEXEC | SFD_NONBLOCK);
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
  end_as(sweep(program, signals));
}
