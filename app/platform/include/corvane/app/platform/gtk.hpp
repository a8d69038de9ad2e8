// The platform over GTK 3, WebKitGTK 4.1 and an application indicator for the
// tray (its menu exported on the session bus). One program per session bus:
// a later launch hands its links to the first and ends. Closing windows
// never ends the event loop: the application is held until `quit`. Launch at
// login is an XDG autostart entry (`autostart.hpp`). The activation policy
// has no meaning here; each change is logged at DEBUG. Windows' pages that
// change their title log it at DEBUG too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "corvane/app/platform/platform.hpp"

namespace corvane::app::platform {

struct GtkSettings {
  // The application's id on the session bus, and the name of its autostart entry.
  std::string application_id;
  // The program's name for people.
  std::string name;
  // What launch at login starts: the running program.
  std::filesystem::path executable;
};

std::unique_ptr<Platform> gtk_platform(GtkSettings settings);

}  // namespace corvane::app::platform
