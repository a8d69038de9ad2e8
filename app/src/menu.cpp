/*
 * Builds the menu's lines from top to bottom out of the given state alone, so a changed state
 * needs a new call.
 */
#include "corvane/app/menu.hpp"

namespace corvane::app::menu {

std::vector<Line> menu(const State& state) {
  std::vector<Line> lines;
  lines.emplace_back(Open{});
  // One line either way, so the lines below keep their positions.
  if (state.account) {
    lines.emplace_back(Account{*state.account});
  } else {
    lines.emplace_back(SignIn{});
  }
  lines.emplace_back(Separator{});
  lines.emplace_back(Folders{state.folders, state.offers});
  lines.emplace_back(Separator{});
  lines.emplace_back(StartAtLogin{state.start_at_login});
  lines.emplace_back(CheckForUpdates{});
  lines.emplace_back(Settings{});
  lines.emplace_back(Quit{});
  return lines;
}

}  // namespace corvane::app::menu
