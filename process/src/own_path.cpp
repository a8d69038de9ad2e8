#include "corvane/process/own_path.hpp"

#include <link.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::process {
namespace {

// An address inside the main program's image. The loader lists the main
// program first whoever mapped it, the kernel or the loader itself; its name
// there is empty either way, so only its place tells which file it is.
std::optional<std::uintptr_t> main_program_address() {
  std::optional<std::uintptr_t> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) -> int {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
          *static_cast<std::optional<std::uintptr_t>*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          break;
        }
        return 1;
      },
      &found);
  return found;
}

// Whether the maps line's range ("low-high", hexadecimal) holds `address`.
bool holds(std::string_view range, std::uintptr_t address) {
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  const auto parsed = [](std::string_view text, std::uintptr_t& value) {
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return failed == std::errc{} && end == text.data() + text.size();
  };
  return parsed(range.substr(0, dash), low) && parsed(range.substr(dash + 1), high) && low <= address &&
         address < high;
}

// The name a maps line gives its file: what follows its five fields
// ("range perms offset device inode"), its line end left out.
std::string named_in(std::string_view line) {
  for (int field = 0; field < 5; ++field) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  }
  if (line.ends_with('\n')) line.remove_suffix(1);
  return std::string(line);
}

std::error_code from_errno() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::filesystem::path, std::error_code> own_path() {
  const auto address = main_program_address();
  if (!address) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::unexpected(from_errno());
  char* line = nullptr;
  std::size_t capacity = 0;
  std::optional<std::string> range;
  std::string named;
  errno = 0;
  while (!range && ::getline(&line, &capacity, maps) >= 0) {
    const std::string_view text(line);
    const auto first = text.substr(0, text.find(' '));
    if (!holds(first, *address)) continue;
    range = std::string(first);
    named = named_in(text);
  }
  const std::error_code unread = range || errno == 0 ? std::error_code{} : from_errno();
  std::free(line);
  std::fclose(maps);
  if (unread) return std::unexpected(unread);
  if (!range) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // The link the kernel keeps for the mapping names the file exactly; the
  // maps line's own text escapes some bytes of a name and not others.
  std::error_code failed;
  auto path = std::filesystem::read_symlink("/proc/self/map_files/" + *range, failed);
  if (!failed) return path;
  // A kernel built without those links still writes the name in the line,
  // where it is exact unless it holds a line break (written escaped).
  if (named.starts_with('/') && named.find("\\012") == std::string::npos) return std::filesystem::path(named);
  return std::unexpected(failed);
}

}  // namespace corvane::process
