// Writing to a pipe or a socket whose reader is gone raises SIGPIPE, whose
// default ends the whole process; a send can be told not to raise it, but a
// write to a pipe and a sendfile to a socket cannot. A `PipeSignalHeld`
// holds SIGPIPE back on the calling thread for its own life and takes back
// one such a write raised meanwhile, so the write fails with EPIPE and the
// process lives on. A plain value of the thread that made it; not to be
// shared or moved to another.
#pragma once

#include <signal.h>

#include <cerrno>

namespace corvane::process {

class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &before_);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  // One that was pending before stays pending, to be delivered as it would
  // have been.
  ~PipeSignalHeld() {
    if (!was_pending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_only_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

 private:
  sigset_t pipe_only_;
  sigset_t before_;
  bool was_pending_ = false;
};

}  // namespace corvane::process
