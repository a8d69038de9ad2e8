// The desktop program's settings kept in the host's data directory: the
// first-run marker, whose presence alone says that the program has applied
// its defaults on this machine (launch at login turned on once).
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::app::settings {

inline constexpr std::string_view kMarker = "app-defaults";
inline constexpr std::string_view kMarkerText = "the app has applied its defaults on this machine\n";

// Whether this is the first run on `data_dir`: true when the marker is
// absent or cannot be looked at, in which case it is written (with the data
// directory, when missing). A marker that cannot be written is a warning,
// and every start is then a first run.
bool first_run(const std::filesystem::path& data_dir);

}  // namespace corvane::app::settings
