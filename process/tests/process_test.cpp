#include "corvane/process/process.hpp"

#include "corvane/process/guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

std::string describe(const std::expected<Finished, Failure>& result) {
  if (!result) return "failed " + std::to_string(int(result.error().kind)) + ": " + result.error().message;
  std::string out = result->exit.code ? "code " + std::to_string(*result->exit.code) : "no code";
  if (result->exit.signal) out += " signal " + std::to_string(*result->exit.signal);
  return out + " [" + result->output + "] [" + result->errors + "]";
}

// Whether the process `pid` is gone (or a zombie nobody waits for any more),
// looked at for up to two seconds: an orphan is reaped by init a moment later.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ignored, state;
    if (!(stat >> ignored >> ignored >> state) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvane-process-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = fs::canonical(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }
  std::string read(const std::string& name) const {
    std::ifstream in(root_ / name);
    std::string text;
    std::getline(in, text);
    return text;
  }

 private:
  fs::path root_;
};

TEST(Run, EndsAsTheProgramDid) {
  Scratch scratch;
  ::setenv("CORVANE_PROCESS_KEEP", "kept", 1);
  ::setenv("GIT_PROCESS_TEST", "dropped", 1);
  struct Case {
    const char* name;
    Command command;
    Limits limits;
    std::string expected;
  };
  auto with = [](Command command, auto change) {
    change(command);
    return command;
  };
  const std::vector<Case> cases = {
      {"output and exit status", sh("printf 'a\\nb'; exit 3"), {}, "code 3 [a\nb] []"},
      {"a signal", sh("kill -TERM $$"), {}, "no code signal 15 [] []"},
      {"standard error as a pipe", with(sh("echo out; echo err >&2"), [](Command& c) { c.errors = Stream::pipe; }), {},
       "code 0 [out\n] [err\n]"},
      {"standard error dropped by default", sh("echo err >&2"), {}, "code 0 [] []"},
      {"standard input is empty", sh("cat; echo end"), {}, "code 0 [end\n] []"},
      {"the working directory",
       with(sh("pwd"), [&](Command& c) { c.directory = scratch.path(); }), {}, "code 0 [" + scratch.path().string() + "\n] []"},
      {"variables dropped by prefix and set over this process's",
       with(sh("echo \"$CORVANE_PROCESS_KEEP|$GIT_PROCESS_TEST|$ADDED|$HOME\""),
            [](Command& c) {
              c.dropped = {"GIT_"};
              c.set = {{"ADDED", "added"}, {"HOME", "/nowhere"}};
            }),
       {}, "code 0 [kept||added|/nowhere\n] []"},
      {"no such program", Command{.program = "/no/such/program"}, {},
       "failed 0: /no/such/program could not be started: No such file or directory"},
      {"no such program on PATH", Command{.program = "corvane-no-such-program"}, {},
       "failed 0: corvane-no-such-program could not be started: No such file or directory"},
      {"too much output", Command{.program = "yes"}, Limits{.output = 4096}, "failed 2: yes wrote more than 4096 bytes"},
      {"output at the cap", sh("head -c 4096 /dev/zero | tr '\\0' x | wc -c"), Limits{.output = 5}, "code 0 [4096\n] []"},
      {"too long", sh("sleep 30"), Limits{.time = 300ms}, "failed 1: sh did not end within 300 ms"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(run(c.command, c.limits)), c.expected) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
  }
}

// Descriptors this process holds without close-on-exec (a listening socket,
// an open file) never reach a child: it holds its three streams and nothing else.
TEST(Run, ChildHoldsOnlyItsThreeStreams) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(listener, 0);
  ASSERT_GE(file, 0);
  // The shell lists its own descriptors through one plain command it waits for
  // (the trailing ":" keeps it from replacing itself with ls): a pipeline would
  // show the pipes the shell holds for a moment while it starts the pipeline.
  const auto listed = run(sh("ls /proc/$$/fd; :"), {});
  EXPECT_EQ(describe(listed), "code 0 [0\n1\n2\n] []");
  ::close(listener);
  ::close(file);
}

// The program leads a session of its own; what it starts is killed with it,
// at its time limit and when it ends leaving something behind.
TEST(Run, TheWholeGroupGoes) {
  Scratch scratch;
  const auto at = [&](const char* name) { return (scratch.path() / name).string(); };
  EXPECT_EQ(describe(run(sh("awk '{print ($6 == $1) ? \"own session\" : \"shared\"}' /proc/$$/stat"), {})),
            "code 0 [own session\n] []");

  const auto hung = run(sh("sleep 60 >/dev/null & echo $! > " + at("hung") + "; wait"), Limits{.time = 500ms});
  EXPECT_EQ(describe(hung), "failed 1: sh did not end within 500 ms");
  const pid_t left_at_limit = std::stoi(scratch.read("hung"));
  EXPECT_TRUE(gone(left_at_limit)) << "the background sleep of a killed program";

  const auto ended = run(sh("sleep 60 >/dev/null & echo $! > " + at("ended")), {});
  EXPECT_EQ(describe(ended), "code 0 [] []");
  EXPECT_TRUE(gone(std::stoi(scratch.read("ended")))) << "the background sleep of a program that ended";

  // A straggler holding the output open ends with the program, so the run
  // ends then too, not at its time limit.
  const auto holding = run(sh("sleep 60 & echo $! > " + at("holding")), Limits{.time = 5s});
  EXPECT_EQ(describe(holding), "code 0 [] []") << "a straggler holding the output open";
  EXPECT_TRUE(gone(std::stoi(scratch.read("holding"))));
}

// A program that lives on: spoken to over its pipes, ended by closing its
// input, or killed and reaped when its object goes.
TEST(Child, SpeaksOverItsPipesAndIsReaped) {
  auto cat = Child::start(Command{.program = "cat", .input = Stream::pipe});
  ASSERT_TRUE(cat) << cat.error().message;
  ASSERT_EQ(::write(cat->input(), "ping\n", 5), 5);
  char line[5];
  ASSERT_EQ(::read(cat->output(), line, sizeof line), 5);
  EXPECT_EQ(std::string(line, 5), "ping\n");
  EXPECT_EQ(cat->poll(), std::nullopt) << "still reading";
  cat->close_input();
  const auto exit = cat->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(cat->poll(), exit) << "the end stays known";

  pid_t pid = -1;
  {
    auto sleeper = Child::start(Command{.program = "sleep", .args = {"60"}});
    ASSERT_TRUE(sleeper);
    pid = sleeper->pid();
    auto moved = std::move(*sleeper);
    EXPECT_EQ(moved.wait_until(std::chrono::steady_clock::now() + 50ms), std::nullopt);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "reaped when its object went";
  EXPECT_TRUE(gone(pid));
}

// A process forked from one that has started programs starts its own, with
// the guard's image it was forked with.
TEST(Child, AForkedProcessStartsProgramsOfItsOwn) {
  ASSERT_EQ(describe(run(sh("echo before"), {})), "code 0 [before\n] []");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto ran = run(sh("echo after"), {});
    ::_exit(ran && ran->output == "after\n" ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && (reaped = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the forked process could not start a program";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A program started for this process ends with it, however it ends: killed,
// it leaves no program of its own behind, even one started by a thread that
// ended long before. A program that outlives this process lives on.
TEST(Child, EndsWithThisProcessUnlessItOutlivesIt) {
  Scratch scratch;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Started without a guard of its own, which would end everything below
  // it, the program that outlives it included.
  auto parent = Child::start(Command{.program = self.string(),
                                     .args = {"--gtest_filter=ChildOfATest.StartsTwoAndWaits"},
                                     .set = {{"CORVANE_PROCESS_PARENT", scratch.path().string()}},
                                     .input = Stream::pipe,
                                     .output = Stream::null,
                                     .outlives_this_process = true});
  ASSERT_TRUE(parent) << parent.error().message;
  std::string told;
  for (int i = 0; i < 1000 && told.empty(); ++i) {
    told = scratch.read("children");
    if (told.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(told.empty()) << "the parent never told its children";
  std::istringstream fields(told);
  pid_t ending = -1;
  pid_t staying = -1;
  std::string ending_state, staying_state;
  fields >> ending >> ending_state >> staying >> staying_state;
  EXPECT_EQ(ending_state, "running") << "its starting thread ended, the program did not";
  EXPECT_EQ(staying_state, "running");

  parent->kill();
  EXPECT_TRUE(gone(ending)) << "a program started for a process that was killed";
  EXPECT_EQ(::kill(staying, 0), 0) << "a program that outlives its parent";
  ::kill(staying, SIGKILL);
}

// The parent of the test above, run as a program of its own: it starts two
// sleeps, each from a thread that ends at once, tells their ids and whether
// they still run, and waits to be killed.
TEST(ChildOfATest, StartsTwoAndWaits) {
  const char* dir = std::getenv("CORVANE_PROCESS_PARENT");
  if (dir == nullptr) GTEST_SKIP() << "run by Child.EndsWithThisProcessUnlessItOutlivesIt";
  const auto start_on_a_thread = [](bool outlives) {
    std::optional<Child> started;
    std::thread([&] {
      auto child = Child::start(Command{.program = "sleep", .args = {"60"}, .output = Stream::null,
                                        .outlives_this_process = outlives});
      if (child) started.emplace(std::move(*child));
    }).join();
    return started;
  };
  auto ending = start_on_a_thread(false);
  auto staying = start_on_a_thread(true);
  ASSERT_TRUE(ending && staying);
  // A parent-death signal sent at a thread's end arrives at once.
  std::this_thread::sleep_for(100ms);
  const auto state = [](Child& child) { return child.poll() ? "ended" : "running"; };
  {
    std::ofstream out(fs::path(dir) / "children.part");
    out << ending->pid() << " " << state(*ending) << " " << staying->pid() << " " << state(*staying) << "\n";
  }
  fs::rename(fs::path(dir) / "children.part", fs::path(dir) / "children");
  char byte;
  (void)::read(STDIN_FILENO, &byte, 1);  // until the test kills this process
}

// A program that leaves its group and session and ignores every signal but
// SIGKILL and the end of its input, started by a shell that writes its id to
// `file`: the shell is the program, the sleep what it started.
std::string detached_grandchild(const fs::path& file, bool shell_waits) {
  // The shell goes on once the file is there, so that the id is told
  // before whatever the shell leaves behind is ended with it.
  return "setsid sh -c 'trap \"\" TERM HUP INT; echo $$ > " + file.string() + ".part; mv " + file.string() + ".part " +
         file.string() + "; exec sleep 60' </dev/null >/dev/null 2>&1 & i=0; while [ ! -e " + file.string() +
         " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done" + (shell_waits ? "; sleep 60" : "");
}

pid_t told_pid(const Scratch& scratch, const std::string& name) {
  std::string told;
  for (int i = 0; i < 500 && told.empty(); ++i) {
    told = scratch.read(name);
    if (told.empty()) std::this_thread::sleep_for(10ms);
  }
  return told.empty() ? -1 : std::stoi(told);
}

// What a program started ends with it, whatever session it moved to and
// whatever signals it ignores: when the program's object goes, when the
// program ends by itself, and when it runs out of time.
TEST(Child, WhatItStartedEndsWithIt) {
  struct Case {
    const char* name;
    bool shell_waits;
    void (*end)(Child&);
  };
  const Case cases[] = {
      {"its object goes", true, [](Child& child) { child.kill(); }},
      {"it ends by itself", false,
       [](Child& child) { EXPECT_TRUE(child.wait_until(std::chrono::steady_clock::now() + 5s)); }},
      {"it is stopped by a time limit", true,
       [](Child& child) { EXPECT_EQ(child.wait_until(std::chrono::steady_clock::now() + 100ms), std::nullopt); }},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const fs::path file = scratch.path() / "grandchild";
    std::optional<Child> child;
    if (auto started = Child::start(sh(detached_grandchild(file, c.shell_waits)))) child.emplace(std::move(*started));
    ASSERT_TRUE(child) << c.name;
    const pid_t grandchild = told_pid(scratch, "grandchild");
    ASSERT_GT(grandchild, 0) << c.name;
    c.end(*child);
    child.reset();
    EXPECT_TRUE(gone(grandchild)) << c.name;
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
  }
  // The time limit of `run` reaches it too.
  Scratch scratch;
  const fs::path file = scratch.path() / "grandchild";
  const auto timed = run(sh(detached_grandchild(file, true)), Limits{.time = 1s});
  EXPECT_EQ(describe(timed), "failed 1: sh did not end within 1000 ms");
  const pid_t grandchild = told_pid(scratch, "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild)) << "a program that ran out of time";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// Starts ChildOfATest.StartsADetachedGrandchild as a program of its own,
// telling in `scratch`.
std::expected<Child, Failure> start_parent_of_a_detached_grandchild(const Scratch& scratch) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return Child::start(Command{.program = self.string(),
                              .args = {"--gtest_filter=ChildOfATest.StartsADetachedGrandchild"},
                              .set = {{"CORVANE_PROCESS_PARENT", scratch.path().string()}},
                              .input = Stream::pipe,
                              .output = Stream::null,
                              .outlives_this_process = true});
}

// This process killed: what its program started ends too.
TEST(Child, WhatItStartedEndsWithThisProcessKilled) {
  Scratch scratch;
  auto parent = start_parent_of_a_detached_grandchild(scratch);
  ASSERT_TRUE(parent) << parent.error().message;
  const pid_t grandchild = told_pid(scratch, "grandchild");
  ASSERT_GT(grandchild, 0) << "the parent's program never told its grandchild";
  ::kill(parent->pid(), SIGKILL);
  parent->kill();
  EXPECT_TRUE(gone(grandchild)) << "what the program of a killed process started";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// What /proc tells of process `pid`: its resident memory in kB, and its parent;
// -1 when it cannot be read.
long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// A program may run for hours, and its guard as long: the guard keeps no copy
// of this process's memory, however much of it this process uses and writes,
// and still ends what the program started.
TEST(Child, ItsGuardHoldsNoCopyOfThisProcess) {
  constexpr std::size_t heap_bytes = 200u << 20;
  std::vector<char> heap(heap_bytes);
  for (std::size_t at = 0; at < heap.size(); at += 4096) heap[at] = static_cast<char>(at >> 12);
  asm volatile("" : : "g"(heap.data()) : "memory");
  Scratch scratch;
  std::optional<Child> child;
  if (auto started = Child::start(sh(detached_grandchild(scratch.path() / "grandchild", true)))) {
    child.emplace(std::move(*started));
  }
  ASSERT_TRUE(child);
  const pid_t program = child->pid();
  const pid_t grandchild = told_pid(scratch, "grandchild");
  ASSERT_GT(grandchild, 0);
  const pid_t guard = parent_of(program);
  ASSERT_GT(guard, 1);
  ASSERT_NE(guard, ::getpid()) << "the program is started by its guard";

  const long mine = resident_kb(::getpid());
  EXPECT_GT(mine, static_cast<long>(heap_bytes / 1024));
  constexpr long small_kb = 40 * 1024;
  long its = resident_kb(guard);
  for (int i = 0; i < 500 && its >= small_kb; ++i) {
    std::this_thread::sleep_for(10ms);
    its = resident_kb(guard);
  }
  EXPECT_GE(its, 0);
  EXPECT_LT(its, small_kb) << "the guard holds " << its << " kB, this process " << mine << " kB";

  child->kill();
  EXPECT_TRUE(gone(program));
  EXPECT_TRUE(gone(grandchild)) << "what the program started";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
  asm volatile("" : : "g"(heap.data()) : "memory");
}

// This process killed once its program has run for a while: the guard runs
// a program of its own, not what this process runs, and what the program
// started ends too.
TEST(Child, WhatALongProgramStartedEndsWithThisProcessKilled) {
  Scratch scratch;
  auto parent = start_parent_of_a_detached_grandchild(scratch);
  ASSERT_TRUE(parent) << parent.error().message;
  const pid_t grandchild = told_pid(scratch, "grandchild");
  ASSERT_GT(grandchild, 0) << "the parent's program never told its grandchild";
  // The guard is the one process between the grandchild and the parent
  // whose parent is the parent itself.
  pid_t guard = grandchild;
  for (int i = 0; i < 8 && guard > 1 && parent_of(guard) != parent->pid(); ++i) guard = parent_of(guard);
  ASSERT_EQ(parent_of(guard), parent->pid()) << "no guard found above the grandchild";
  const auto command_line = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The guard is no fork of its parent: it runs what its parent does not.
  const std::string parents = command_line(parent->pid());
  bool anew = false;
  for (int i = 0; i < 500 && !anew; ++i) {
    anew = command_line(guard) != parents;
    if (!anew) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(anew) << "the guard still runs what its parent runs";
  ::kill(parent->pid(), SIGKILL);
  parent->kill();
  EXPECT_TRUE(gone(guard));
  EXPECT_TRUE(gone(grandchild)) << "what the program of a killed process started";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// The parent of the test above, run as a program of its own: it starts a
// program that starts a detached grandchild, and waits to be killed.
TEST(ChildOfATest, StartsADetachedGrandchild) {
  const char* dir = std::getenv("CORVANE_PROCESS_PARENT");
  if (dir == nullptr) GTEST_SKIP() << "run by Child.WhatItStartedEndsWithThisProcessKilled";
  auto program = Child::start(sh(detached_grandchild(fs::path(dir) / "grandchild", true)));
  ASSERT_TRUE(program);
  char byte;
  (void)::read(STDIN_FILENO, &byte, 1);  // until the test kills this process
}

// What /proc tells of process `pid` in file `name`, whole.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The children of this process, whichever of its threads started them.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream listed(task.path() / "children");
    for (pid_t pid = 0; listed >> pid;) found.push_back(pid);
  }
  return found;
}

// The guard is a program of its own: named so that a search for this
// program's name never finds it, run from a copy in memory, and holding
// nothing of this program's command line.
TEST(Guard, IsAProgramOfItsOwn) {
  auto child = Child::start(Command{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(child) << child.error().message;
  const pid_t guard = parent_of(child->pid());
  ASSERT_GT(guard, 1);
  ASSERT_NE(guard, ::getpid());
  EXPECT_EQ(proc_file(guard, "comm"), "corvane-guard\n");
  const std::string command_line = proc_file(guard, "cmdline");
  EXPECT_TRUE(command_line.starts_with(std::string("corvane-guard\0", 14))) << command_line;
  EXPECT_EQ(command_line.find(fs::read_symlink("/proc/self/exe").string()), std::string::npos) << command_line;
  std::error_code ec;
  const std::string image = fs::read_symlink("/proc/" + std::to_string(guard) + "/exe", ec).string();
  EXPECT_NE(image.find("memfd:corvane-guard"), std::string::npos) << image;
  child->kill();
}

// A guard that cannot be run fails the start, names why, and nothing runs:
// not the program, not the guard.
TEST(Guard, AGuardThatCannotRunFailsTheStartAndLeavesNothing) {
  Scratch scratch;
  const fs::path marker = scratch.path() / "ran";
  static constexpr unsigned char not_a_program[] = "this is no program\n";
  replace_guard_for_tests(not_a_program);
  const auto ran = run(sh("touch " + marker.string() + "; sleep 60"), Limits{.time = 5s});
  replace_guard_for_tests({});
  EXPECT_EQ(describe(ran), "failed 0: sh could not be started: its guard could not be started: Exec format error");
  EXPECT_FALSE(fs::exists(marker)) << "the program ran";
  EXPECT_EQ(children_of_this_process(), std::vector<pid_t>{}) << "something was left running";
  EXPECT_EQ(describe(run(sh("echo again"), {})), "code 0 [again\n] []") << "the guard's own image back";
}

// A program runs on while its starter lives, whatever happens to the files
// its starter was loaded from: a starter run through the dynamic loader, and
// one whose program file and C++ library are removed once it started.
// A process whose first start finds no descriptor free for the guard's copy
// (the test below, run as a program of its own, where no start came before):
// that start fails, and the next, with descriptors again, makes the copy.
TEST(Guard, ACopyThatCouldNotBeMadeIsMadeAgainAtTheNextStart) {
  Scratch scratch;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto ran = run(Command{.program = self.string(),
                         .args = {"--gtest_filter=ChildOfATest.StartsOutOfDescriptorsThenAgain"},
                         .set = {{"CORVANE_PROCESS_PARENT", scratch.path().string()}}},
                 Limits{.time = 30s});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->exit.success()) << ran->output;
  EXPECT_EQ(scratch.read("told"),
            "first: true could not be started: its guard could not be made ready: Too many open files; then: 0");
}

TEST(ChildOfATest, StartsOutOfDescriptorsThenAgain) {
  const char* dir = std::getenv("CORVANE_PROCESS_PARENT");
  if (dir == nullptr) GTEST_SKIP() << "run by Guard.ACopyThatCouldNotBeMadeIsMadeAgainAtTheNextStart";
  const Command command{.program = "true", .input = Stream::inherit, .output = Stream::inherit,
                        .errors = Stream::inherit};
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  const int lowest = ::dup(STDIN_FILENO);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = kept;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto first = Child::start(command);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
  auto second = Child::start(command);
  std::string then = second ? "" : second.error().message;
  if (second) {
    const auto ended = second->wait_until(std::chrono::steady_clock::now() + 10s);
    then = ended && ended->code ? std::to_string(*ended->code) : "no end";
  }
  std::ofstream(fs::path(dir) / "told")
      << "first: " << (first ? std::string("started") : first.error().message) << "; then: " << then << "\n";
}

TEST(Guard, AProgramLivesOnThroughTheRemovalOfWhatItsStarterLoaded) {
  const fs::path loader = "/lib64/ld-linux-x86-64.so.2";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The C++ library this program loaded, from its own map.
  fs::path library;
  {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      const std::size_t at = line.find('/');
      if (at != std::string::npos && line.find("libstdc++.so") != std::string::npos) library = line.substr(at);
    }
  }
  ASSERT_FALSE(library.empty()) << "no C++ library in this program's map";
  for (const bool through_the_loader : {true, false}) {
    const char* row = through_the_loader ? "through the dynamic loader" : "its files removed";
    if (through_the_loader && !fs::exists(loader)) continue;
    Scratch scratch;
    const fs::path copies = scratch.path() / "copies";
    fs::create_directories(copies / "lib");
    fs::copy_file(self, copies / self.filename());
    fs::copy_file(library, copies / "lib" / library.filename());
    Command command{.program = through_the_loader ? loader.string() : (copies / self.filename()).string(),
                    .set = {{"CORVANE_PROCESS_PARENT", scratch.path().string()},
                            {"LD_LIBRARY_PATH", (copies / "lib").string()}},
                    .input = Stream::pipe,
                    .output = Stream::null,
                    .outlives_this_process = true};
    if (through_the_loader) command.args.push_back((copies / self.filename()).string());
    command.args.push_back("--gtest_filter=ChildOfATest.StartsASleepAndWaits");
    auto starter = Child::start(command);
    ASSERT_TRUE(starter) << row << ": " << starter.error().message;
    const pid_t program = told_pid(scratch, "program");
    ASSERT_GT(program, 0) << row << ": the starter never told its program";
    fs::remove_all(copies);
    // The guard once ran its starter's program file anew half a second in;
    // the program lives on well past that.
    bool lives = true;
    for (int i = 0; i < 150 && lives; ++i) {
      std::this_thread::sleep_for(10ms);
      lives = ::kill(program, 0) == 0 && proc_file(program, "stat").find(") Z") == std::string::npos;
    }
    EXPECT_TRUE(lives) << row << ": the program ended with its starter alive";
    ::kill(starter->pid(), SIGKILL);
    starter->kill();
    EXPECT_TRUE(gone(program)) << row << ": the program outlived its starter";
    if (!gone(program)) ::kill(program, SIGKILL);
  }
}

// The starter of the test above, run as a program of its own: it starts a
// sleep, tells its id, and waits to be killed.
TEST(ChildOfATest, StartsASleepAndWaits) {
  const char* dir = std::getenv("CORVANE_PROCESS_PARENT");
  if (dir == nullptr) GTEST_SKIP() << "run by Guard.AProgramLivesOnThroughTheRemovalOfWhatItsStarterLoaded";
  auto program = Child::start(Command{.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(program);
  {
    std::ofstream out(fs::path(dir) / "program.part");
    out << program->pid() << "\n";
  }
  fs::rename(fs::path(dir) / "program.part", fs::path(dir) / "program");
  char byte;
  (void)::read(STDIN_FILENO, &byte, 1);  // until the test kills this process
}

// The guard run by hand, in a PID namespace of the test's own beside a
// bystander: arguments of every shape end nothing, and one that is well
// formed and handed its pipes starts its one program and ends only that.
TEST(Guard, RunByHandEndsNothingItDidNotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
  const std::string script = R"(
    sleep 30 & bystander=$!
    for args in "0 -1 1 x" "" "1" "x y z" "1 /bin/sleep" "2 /bin/sleep sleep 1"; do
      "$GUARD" $args </dev/null >/dev/null 2>&1
      echo "[$args] $?"
    done
    sleep 1 | { "$GUARD" 1 /bin/sleep sleep 0.1 3<&0 4>&1; echo "its own program $?" >&2; } | cat >/dev/null
    kill -0 $bystander && echo "the bystander lives"
    kill $bystander
  )";
  const auto ran = run(Command{.program = "unshare",
                               .args = {"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script},
                               .set = {{"GUARD", CORVANE_GUARD_PROGRAM}},
                               .errors = Stream::pipe},
                       Limits{.time = 20s});
  ASSERT_TRUE(ran) << ran.error().message;
  if (ran->errors.find("unshare failed") != std::string::npos) GTEST_SKIP() << ran->errors;
  EXPECT_EQ(ran->output,
            "[0 -1 1 x] 2\n[] 2\n[1] 2\n[x y z] 2\n[1 /bin/sleep] 2\n[2 /bin/sleep sleep 1] 2\n"
            "the bystander lives\n");
  EXPECT_EQ(ran->errors, "its own program 0\n");
}

// A guard in a PID namespace that kept the /proc of the namespace above (as
// some sandboxes do: /proc's numbers are not the guard's), beside 40
// bystanders of its own namespace, guards a program whose grandchild moves to
// a session of its own. When the program ends, every bystander lives, the
// grandchild ends, and so does the guard, at pid 2 (whose number above is the
// kernel threads' parent) as further on. Where /proc shows nothing at all,
// the grandchild cannot be found and lives on, and the guard ends all the same.
TEST(Guard, InANamespaceOfAnotherProcEndsOnlyWhatItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root here";
  // The guard is the shell's first fork after `before` bystanders; its
  // program waits to be told to go, so that every bystander is there when it
  // ends. A bystander the shell's own TERM ends says 143.
  const std::string script = R"(
    [ -n "$EMPTY_PROC" ] && mount -t tmpfs none /proc
    exec 7<>"$DIR/life" 8<>"$DIR/report"
    i=0; while [ $i -lt "$BEFORE" ]; do sleep 60 & bystanders="$bystanders $!"; i=$((i+1)); done
    "$GUARD" 1 /bin/sh sh -c "$PROGRAM" 3<&7 4>&8 </dev/null >/dev/null 2>&1 &
    guard=$!
    echo "the guard at $guard"
    while [ $i -lt 40 ]; do sleep 60 & bystanders="$bystanders $!"; i=$((i+1)); done
    echo go > "$DIR/go"
    wait $guard
    echo "the guard ended $?"
    grandchild=$(cat "$DIR/grandchild")
    kill -0 "$grandchild" 2>/dev/null && echo "the grandchild lives" && kill -KILL "$grandchild"
    for b in $bystanders; do kill -TERM $b 2>/dev/null; wait $b; [ $? -eq 143 ] || killed="$killed $b"; done
    echo "bystanders that ended before:$killed"
  )";
  struct Case {
    const char* name;
    const char* before;
    const char* empty_proc;
    std::string expected;
  };
  const Case cases[] = {
      {"at pid 2", "0", "", "the guard at 2\nthe guard ended 0\nbystanders that ended before:\n"},
      {"at pid 42", "40", "", "the guard at 42\nthe guard ended 0\nbystanders that ended before:\n"},
      {"where /proc shows nothing", "20", "yes",
       "the guard at 23\nthe guard ended 0\nthe grandchild lives\nbystanders that ended before:\n"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    for (const char* fifo : {"life", "report", "go"}) {
      ASSERT_EQ(::mkfifo((scratch.path() / fifo).c_str(), 0600), 0) << fifo;
    }
    const std::string program =
        "read go < \"$DIR/go\"; " + detached_grandchild(scratch.path() / "grandchild", false) + "; exit 0";
    const auto started = std::chrono::steady_clock::now();
    const auto ran = run(Command{.program = "unshare",
                                 .args = {"--pid", "--fork", "--mount", "--kill-child", "sh", "-c", script},
                                 .set = {{"GUARD", CORVANE_GUARD_PROGRAM},
                                         {"DIR", scratch.path().string()},
                                         {"BEFORE", c.before},
                                         {"EMPTY_PROC", c.empty_proc},
                                         {"PROGRAM", program}},
                                 .errors = Stream::pipe},
                         Limits{.time = 15s});
    if (!ran) {
      ADD_FAILURE() << c.name << ": " << ran.error().message;
      continue;
    }
    if (ran->errors.find("unshare failed") != std::string::npos) GTEST_SKIP() << ran->errors;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(ran->output, c.expected) << c.name << ", in " << took.count() << " ms: " << ran->errors;
  }
}

}  // namespace
}  // namespace corvane::process
