/*
 * Tells whether a data folder is used for the first time, by a marker file that the first call
 * leaves there.
 */
#include "corvane/app/settings.hpp"

#include <fstream>
#include <system_error>

#include "corvane/log/log.hpp"

namespace corvane::app::settings {

bool first_run(const std::filesystem::path& data_dir) {
  const auto marker = data_dir / kMarker;
  std::error_code ec;
  // The link itself is looked at, so even a dangling one counts as the marker.
  const auto found = std::filesystem::symlink_status(marker, ec);
  if (!ec && found.type() != std::filesystem::file_type::not_found) return false;
  ec.clear();
  std::filesystem::create_directories(data_dir, ec);
  if (!ec) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << kMarkerText;
    out.flush();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  // Still a first run: without a marker, the next call answers true again.
  if (ec) log::target("corvane_app::settings").warn("could not mark the first run err={}", ec.message());
  return true;
}

}  // namespace corvane::app::settings
