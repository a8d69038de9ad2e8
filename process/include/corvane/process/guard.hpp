// The guard every program that ends with this process is started by.
//
// The guard is a small program of the process kit's own, linked statically
// with nothing but the C library, whose bytes this program carries. At the
// first guarded start they are copied into a sealed file in memory, kept
// open for this process's life and run from there, so that an update of this
// program's files or of the libraries it loaded cannot change or remove it,
// and the guard runs (or fails to, and the start fails with it) before its
// program is started. It names itself "corvane-guard", starts the program
// itself, leads a session of its own, reaps every orphan below it and holds
// the read end of a pipe only this process writes to; when that closes or the
// program ends, it kills the program's group and everything left below it,
// and ends as the program did, within a few seconds even where something
// below it cannot be found or will not die. It takes no process id from its
// arguments, and signals only what it proves its own unreaped child, whatever
// PID namespace the mounted /proc numbers processes by, so whoever runs it
// can end nothing with it but what it started.
#pragma once

#include <span>

namespace corvane::process {

// For tests: the guard is made of `image` from the next start on, or of its
// own bytes again when `image` is empty. Starts already made keep theirs.
void replace_guard_for_tests(std::span<const unsigned char> image);

}  // namespace corvane::process
