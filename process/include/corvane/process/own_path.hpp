// This program's own executable file: what a program writes where it names
// itself for others to start (the hook and tool-server commands it registers
// with agent runtimes, the tool server its agents are told to run). Safe from
// any thread.
//
// A program started through the dynamic loader (`ld-linux-x86-64.so.2 PROGRAM`)
// is the loader's as far as /proc/self/exe goes; the file it is, whichever way
// it was started, is the one mapped where the loader placed the main program.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane::process {

// The absolute path of this program's file as the system names it (links
// resolved; " (deleted)" after it when the file was removed since), or the
// system's reason when it cannot be told.
std::expected<std::filesystem::path, std::error_code> own_path();

}  // namespace corvane::process
