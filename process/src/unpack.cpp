/*
 * Builds, without running it, the command that unpacks a gzipped tar, taking tar from the first
 * folder of kSystemPath that holds one.
 */
#include "corvane/process/unpack.hpp"

namespace corvane::process {

namespace fs = std::filesystem;

std::expected<fs::path, std::error_code> on_system_path(std::string_view program) {
  std::string_view rest = kSystemPath;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    std::error_code error;
    // With an error code, a folder that is missing or can't be read counts as no match instead of
    // throwing.
    if (fs::is_regular_file(candidate, error)) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

std::expected<Command, std::error_code> unpack_tar_gz(const fs::path& archive, const fs::path& into) {
  auto tar = on_system_path("tar");
  if (!tar) return std::unexpected(tar.error());
  Command unpack;
  unpack.program = tar->string();
  unpack.args = {"--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C", into.string()};
  // tar may start gzip by name for -z, so its PATH is set to the folders tar itself came from.
  unpack.set = {{"PATH", std::string(kSystemPath)}};
  return unpack;
}

}  // namespace corvane::process
