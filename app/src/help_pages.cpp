/*
 * Writes the texts shown in place of the canvas when there is no web client or the host has
 * stopped. Two are HTML documents built by `page`, and the one for the setup link is plain text.
 * Each takes its advice on quitting from `how_to_quit`, because each remedy begins with starting
 * the program again.
 */
#include "corvane/app/help_pages.hpp"

#include <string_view>

namespace corvane::app::help_pages {

namespace {

// The interrupt (Ctrl-C in the terminal the program runs in) stops only the
// host inside it, so it is no way to quit. `code` wraps the command as the
// page writes it.
std::string how_to_quit(const Quitting& quitting, std::string_view open, std::string_view close) {
  // Without a tray icon the advice is a command with the process's own number: for pid 4321 and
  // the HTML marks it reads "<code>kill 4321</code>". `kill` with no option sends the termination
  // signal.
  if (quitting.tray_shows) return "quit Corvane from its tray menu";
  return "quit Corvane with the termination signal, " + std::string(open) + "kill " + std::to_string(quitting.pid) +
         std::string(close) +
         " in a terminal (no tray host shows its tray icon on this desktop, and Ctrl-C in its terminal stops only "
         "the host inside it)";
}

// The three parts go in as they are, without escaping, so callers must pass text that is already
// valid HTML.
std::string page(std::string_view title, std::string_view heading, std::string_view body) {
  std::string html = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>)";
  html += title;
  html += R"(</title></head>
<body style="font: 16px/1.5 sans-serif; max-width: 38em; margin: 3em auto; padding: 0 1em">
<h1 style="font-size: 1.4em">)";
  html += heading;
  html += "</h1>\n";
  html += body;
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace

std::string no_web_client(const Quitting& quitting) {
  return page("Corvane: no web client", "Corvane is running, but it has no web client",
              "<p>The host inside Corvane is running, but no web client is configured, so there is no canvas to "
              "show here.</p>\n<p>To show one, " +
                  how_to_quit(quitting, "<code>", "</code>") +
                  " and start it again with <code>CORVANE_WEB_DIR=DIR</code> set,\n<code>DIR</code> being the "
                  "folder of the web client's built files. A bundle built with\n"
                  "<code>-DCORVANE_APP_WEB_DIR=DIR</code> carries the client itself, as its folder "
                  "<code>web</code>.</p>\n");
}

// Plain text, so commands are wrapped in backticks and paragraphs parted by blank lines; HTML tags
// would show up literally.
std::string no_client_for_setup(const Quitting& quitting) {
  return "The setup page is part of the web client, and this Corvane has none.\n\nTo show it, " +
         how_to_quit(quitting, "`", "`") +
         " and start it again with CORVANE_WEB_DIR=DIR set, DIR being the folder of the web client's built files. "
         "A bundle built with -DCORVANE_APP_WEB_DIR=DIR carries the client itself, as its folder web. Then open "
         "the setup link again.\n";
}

// The program outlives its host, so the page has the person quit the whole program first; starting
// the host alone is not offered.
std::string host_stopped(const Quitting& quitting) {
  return page("Corvane: the host has stopped", "Corvane is running, but its host has stopped",
              "<p>The workspace host inside Corvane has stopped, and Corvane runs on without it: there is no canvas "
              "to show here, and agents cannot reach it. An interrupt, such as Ctrl-C in the terminal Corvane was "
              "started from, stops it.</p>\n<p>To start the host again, " +
                  how_to_quit(quitting, "<code>", "</code>") + " and start Corvane again.</p>\n");
}

}  // namespace corvane::app::help_pages
