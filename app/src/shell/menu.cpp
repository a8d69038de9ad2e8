// The tray menu: one platform menu entry per line, with the fixed ids.
#include <type_traits>
#include <variant>

#include "corvane/app/shell.hpp"

namespace corvane::app::shell {

namespace {

using platform::MenuEntry;
using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, std::string label, bool enabled = true) {
  return MenuEntry{.kind = Kind::item, .id = std::move(id), .label = std::move(label), .enabled = enabled};
}

MenuEntry separator() { return MenuEntry{.kind = Kind::separator}; }

// Folders come first, then the offers to lend, then the entry that adds a folder, with a separator
// after each group that isn't empty. Two folders and one offer give six entries: two folders, a
// separator, the offer, a separator, "Add a folder…". With neither there is just the last one. The
// id carries the project or cloud id after its prefix, so entries with equal labels stay distinct.
MenuEntry folders_submenu(const app::menu::Folders& line) {
  MenuEntry submenu{.kind = Kind::submenu, .label = "Folders"};
  for (const auto& folder : line.folders) submenu.entries.push_back(item("folder:" + folder.project.text(), folder.name));
  if (!line.folders.empty()) submenu.entries.push_back(separator());
  for (const auto& offer : line.offers) {
    submenu.entries.push_back(item("lend:" + offer.cloud.text(), "Lend this folder to " + offer.cloud_name + "…"));
  }
  if (!line.offers.empty()) submenu.entries.push_back(separator());
  submenu.entries.push_back(item("add-folder", "Add a folder…"));
  return submenu;
}

}  // namespace

// Makes exactly one entry for each line of the state's menu, in the same order. It takes `app`
// only to learn whether there is a session.
platform::Menu build(const App& app, const app::menu::State& state) {
  platform::Menu built;
  for (const auto& line : app::menu::menu(state)) {
    built.push_back(std::visit(
        [&](const auto& kind) -> MenuEntry {
          using Line = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Line, app::menu::Open>) {
            return item("open", "Open " + std::string(kProduct));
          } else if constexpr (std::is_same_v<Line, app::menu::Account>) {
            // Disabled, because it only shows text.
            return item("account", kind.text, false);
          } else if constexpr (std::is_same_v<Line, app::menu::SignIn>) {
            // Greyed out without a session, as there is then nothing to sign in with.
            return item("sign-in", "Sign in…", app.session != nullptr);
          } else if constexpr (std::is_same_v<Line, app::menu::Separator>) {
            return separator();
          } else if constexpr (std::is_same_v<Line, app::menu::Folders>) {
            return folders_submenu(kind);
          } else if constexpr (std::is_same_v<Line, app::menu::StartAtLogin>) {
            return MenuEntry{.kind = Kind::check, .id = "start-at-login", .label = "Start at login", .checked = kind.on};
          } else if constexpr (std::is_same_v<Line, app::menu::CheckForUpdates>) {
            return item("check-for-updates", "Check for updates");
          } else if constexpr (std::is_same_v<Line, app::menu::Settings>) {
            return item("settings", "Settings…");
          } else {
            // The last branch accepts Quit alone, so a new kind of line fails to compile here
            // until it gets a branch of its own.
            static_assert(std::is_same_v<Line, app::menu::Quit>);
            return MenuEntry{.kind = Kind::quit};
          }
        },
        line));
  }
  return built;
}

}  // namespace corvane::app::shell
