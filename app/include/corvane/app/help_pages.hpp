// The program's own words for a person who meets a page that cannot be
// what they came for: the main window's page of a host without a web
// client, what the setup window says then, and the page the main window
// shows once the host inside the program has stopped. Each says what to do,
// and how to quit the program to do it: from its tray menu where a tray
// host shows the icon, else with the termination signal. Pure functions.
#pragma once

#include <string>

namespace corvane::app::help_pages {

// How the person can quit the program.
struct Quitting {
  // Whether a tray host shows the tray icon, and with it the menu's "Quit".
  bool tray_shows = true;
  // The program's process id, which the termination signal is sent to.
  long pid = 0;
};

// The host's page, on every path the web client's files would take, when
// the program has none: HTML, titled "Corvane: no web client", naming
// CORVANE_WEB_DIR and the bundle's folder `web`.
std::string no_web_client(const Quitting& quitting);

// What the setup window's page says, as plain text after the sentence that
// the build carries no client: where a client comes from, and that the
// setup link is to be opened again once there is one.
std::string no_client_for_setup(const Quitting& quitting);

// The main window's page once the host has stopped while the program runs
// on: HTML, titled "Corvane: the host has stopped", saying that an
// interrupt stops it and how to quit, to start it again.
std::string host_stopped(const Quitting& quitting);

}  // namespace corvane::app::help_pages
