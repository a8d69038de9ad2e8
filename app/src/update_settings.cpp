// The update settings this program was built with.
#include "corvane/app/updates.hpp"
#include "corvane_update_build.hpp"

namespace corvane::app::updates {

// Copies the build's constants into strings of the settings' own and moves the caller's two values
// in; fields not named here, such as the limits, keep their defaults.
Settings built_in(std::filesystem::path bundle, Swap swap) {
  return Settings{.endpoint = std::string(build::kEndpoint),
                  .pubkey = std::string(build::kPubkey),
                  .version = std::string(build::kVersion),
                  .target = std::string(this_target()),
                  .bundle = std::move(bundle),
                  .swap = std::move(swap)};
}

}  // namespace corvane::app::updates
