// The blob directory of the hub's data directory.
#include <system_error>

#include "corvane/host/hub.hpp"

namespace corvane::host {

std::expected<std::filesystem::path, core::IoError> Hub::blobs() const {
  auto directory = config.data_dir / "blobs";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(core::IoError::of(error, directory));
  return directory;
}

}  // namespace corvane::host
