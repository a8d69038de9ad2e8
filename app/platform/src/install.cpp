/*
 * Swaps the staged bundle and the installed one through file::exchange, and on failure wraps the
 * reason in an error that says which step failed.
 */
#include "corvane/app/platform/platform.hpp"
#include "corvane/file/replace.hpp"

namespace corvane::app::platform {

Result<> exchange_bundles(const std::filesystem::path& staged, const std::filesystem::path& bundle) {
  if (auto exchanged = file::exchange(staged, bundle); !exchanged) {
    return std::unexpected(Error{"the new bundle and the running one could not be exchanged: " +
                                 exchanged.error().message()});
  }
  return {};
}

}  // namespace corvane::app::platform
