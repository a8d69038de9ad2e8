// Unpacking a downloaded archive with the system's tar, for an archive whose
// digest is pinned (the Node.js toolchain); what the unpacking put there is
// looked over by the file kit (`corvane/file/tree.hpp`) before any of it is
// trusted. An archive that must be weighed as it is unpacked goes through the
// archive reader (`corvane/archive/archive.hpp`) instead.
//
// Free functions without state; safe on any thread. The command is run by
// the caller (`run`, or its own loop with a stop flag), off asynchronous
// workers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/process/process.hpp"

namespace corvane::process {

// The system's own program directories: where tar is looked for, and the
// whole PATH it runs with.
inline constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// The first of the system's directories that holds `program` as a regular
// file.
std::expected<std::filesystem::path, std::error_code> on_system_path(std::string_view program);

// The command that unpacks the gzip-compressed tar archive `archive` into
// the existing directory `into`, taking neither owners nor permissions from
// the archive. An error when the system has no tar.
std::expected<Command, std::error_code> unpack_tar_gz(const std::filesystem::path& archive,
                                                      const std::filesystem::path& into);

}  // namespace corvane::process
