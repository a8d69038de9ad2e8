// The tray menu as plain data: `State`, the snapshot the menu is built from
// (the host's folders, the lend offers, the account line, launch at login),
// and `menu`, which turns a snapshot into the menu's nine lines. The menu is
// never edited in place: a new snapshot that differs gives a new menu.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/app/lending.hpp"
#include "corvane/protocol/ids.hpp"

namespace corvane::app::menu {

// A local folder the in-process host serves: its project, the name the menu
// shows and its path.
struct Folder {
  protocol::ProjectId project;
  std::string name;
  std::filesystem::path path;
  friend bool operator==(const Folder&, const Folder&) = default;
};

struct State {
  std::vector<Folder> folders;  // in the host's project order
  std::vector<lending::Match> offers;
  std::optional<std::string> account;
  bool start_at_login = false;
  friend bool operator==(const State&, const State&) = default;
};

// The nine kinds of line.
struct Open {};
struct Account {
  std::string text;
};
struct SignIn {};
struct Separator {};
struct Folders {
  std::vector<Folder> folders;
  std::vector<lending::Match> offers;
};
struct StartAtLogin {
  bool on = false;
};
struct CheckForUpdates {};
struct Settings {};
struct Quit {};

using Line = std::variant<Open, Account, SignIn, Separator, Folders, StartAtLogin, CheckForUpdates, Settings, Quit>;

// The nine lines, in order: open, the account line (or "sign in" without
// one), a separator, the folders, a separator, launch at login, check for
// updates, settings, quit. Copies what it needs of `state`.
std::vector<Line> menu(const State& state);

}  // namespace corvane::app::menu
