/*
 * Checks where Codex's home directory is looked for and which files are derived from it. A table
 * of CODEX_HOME settings, unset among them, is tried one by one against codex_home, then one value
 * goes through Paths::resolve to show that the hook and config files follow that directory while
 * the registration file stays under the data directory.
 */
#include "corvane/adapter_codex/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "rollouts.hpp"

namespace corvane::adapter_codex::settings {
namespace {

namespace fs = std::filesystem;

using rollouts::CodexHomeVariable;

TEST(CodexSettings, TheHomeDirectory) {
  rollouts::Scratch scratch;
  fs::create_directories(scratch / "real/home");
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  const protocol::AdapterContext context{.data_dir = scratch / "data", .home = scratch / "person"};
  // The path crosses a symbolic link and a "..", so real/home comes out only if both are resolved.
  const std::string linked = (scratch / "link/home/../home").string();

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    fs::path home;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, scratch / "person/.codex"},
      {"empty", "", scratch / "person/.codex"},
      {"not UTF-8", "/tmp/\xFF", scratch / "person/.codex"},
      {"an existing directory through a link", linked, scratch / "real/home"},
      {"a directory that does not exist, as written", "no/such/../dir", "no/such/../dir"},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so each case's value is undone before the next is set.
    CodexHomeVariable variable(c.variable ? c.variable->c_str() : nullptr);
    EXPECT_EQ(codex_home(context), c.home) << c.name;
  }

  CodexHomeVariable variable(linked.c_str());
  EXPECT_EQ(Paths::resolve(context), (Paths{
                                         .hooks_file = scratch / "real/home/hooks.json",
                                         .config_file = scratch / "real/home/config.toml",
                                         .registration_file = scratch / "data/adapters/codex/registration.json",
                                     }));
}

}  // namespace
}  // namespace corvane::adapter_codex::settings
