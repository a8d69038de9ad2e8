// Starting outside programs, the one way every component does it: from an
// argument vector (never through a shell), in a session of its own (no
// terminal to prompt on, and one process group, so a kill ends whatever the
// program started too), with no descriptor of this process but the three
// standard ones left open in the child (not the host's listener, not its
// clients' connections), and standard streams that are pipes, inherited or
// /dev/null as the command says.
//
// `run` waits for a program to end under a time limit and a cap on what it
// writes; `Child` is a program that lives on and is spoken to over its pipes.
// Both are blocking and safe from any thread; callers keep them off
// asynchronous workers.
//
// A program ends with this process however this process ends, killed too,
// unless its command says it outlives it, and so does everything it started,
// whatever group or session it moved to and whatever signals it ignores: the
// program is started by its guard (guard.hpp), a small program of the kit's
// own that this process runs first and that starts the program itself. Both
// are started by a spawn that shares this process's memory until it runs
// what it runs, so a start costs the same whatever this process holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::process {

// Where one standard stream of the child goes.
enum class Stream { null, pipe, inherit };

struct Command {
  // Looked up on PATH when it holds no "/".
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // The working directory; this process's own when absent.
  std::optional<std::filesystem::path> directory;
  // The environment: this process's own without the variables whose names
  // begin with one of `dropped`, then `set` over it.
  std::vector<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> set;
  Stream input = Stream::null;
  Stream output = Stream::pipe;
  Stream errors = Stream::null;
  // Whether the program may outlive this process. It is then started with
  // no guard: what it started lives on when this process is killed (the end
  // of its object still kills its whole group), and it ends with whatever
  // guarded program this process runs under.
  bool outlives_this_process = false;
};

// How a program ended: its exit status, or the signal that ended it.
struct Exit {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  friend bool operator==(const Exit&, const Exit&) = default;
};

// Why a program gave no result.
struct Failure {
  enum class Kind {
    not_started,      // it could not be started (no such program, no pipe)
    timed_out,        // it outlived its time limit and was killed
    too_much_output,  // it wrote more than its cap and was killed
    lost,             // its end could not be read
  };
  Kind kind = Kind::lost;
  std::string message;  // one sentence naming the program
  int error = 0;        // the system's error number, when one caused it
};

struct Limits {
  // From the start until the program has ended and its pipes are closed.
  std::chrono::milliseconds time{10'000};
  // Bytes of standard output, and of standard error when it is a pipe.
  std::size_t output = 16 * 1024 * 1024;
};

struct Finished {
  Exit exit;
  std::string output;  // what it wrote to standard output, when that is a pipe
  std::string errors;  // what it wrote to standard error, when that is a pipe
};

// A program started and not yet reaped. Owns the parent's ends of its pipes;
// not copyable. A child still running when its object goes is killed with
// its whole process group and whatever it started, and reaped, so no zombie
// and no stray process is left behind.
class Child {
 public:
  static std::expected<Child, Failure> start(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The program's own id (not its guard's).
  pid_t pid() const { return pid_; }
  // The parent's ends of the streams that are pipes (-1 for the others), in
  // blocking mode; they stay owned by this object.
  int input() const { return input_; }
  int output() const { return output_; }
  int errors() const { return errors_; }
  // Closes the parent's end of standard input: the program reads its end.
  void close_input();

  // The exit once the program has ended; without waiting. An ended program
  // is reaped here, after whatever it left running is killed.
  std::optional<Exit> poll();
  // Waits for the end until `deadline`; absent when it came first.
  std::optional<Exit> wait_until(std::chrono::steady_clock::time_point deadline);
  // Kills the whole process group and whatever else the program started,
  // and reaps the program.
  Exit kill();

 private:
  Child() = default;
  void release();

  pid_t pid_ = -1;    // -1 once reaped
  pid_t guard_ = -1;  // its guard, unless it outlives this process
  int life_ = -1;     // the write end of the guard's life line
  int ending_ = -1;   // readable once the guard (or the program alone) ended
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::optional<Exit> exit_;
};

// Runs `command` to its end and collects the streams that are pipes (its
// standard input, when a pipe, is closed at once). The program, and all its
// group, is killed when it outlives `limits.time` or writes more than
// `limits.output`; whatever it started that still runs when it ends is
// killed too.
std::expected<Finished, Failure> run(const Command& command, const Limits& limits);

}  // namespace corvane::process
