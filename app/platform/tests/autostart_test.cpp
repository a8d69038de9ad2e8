/*
 * Checks how the autostart entry is located, written, read back and removed, using real files
 * under a temporary home. Tests that touch the disk make their Scratch first, because the entry's
 * path comes from environment variables that Scratch sets. They then turn the entry on, or plant
 * something else in its place and look at the answer.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvane/app/platform/autostart.hpp"

namespace corvane::app::platform {
namespace {

// Gives a test its own directory and points HOME into it, so the user's own configuration is left
// alone. The environment belongs to the whole process, so two of these must not be alive at once.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/corvane-autostart-XXXXXX";
    path_ = ::mkdtemp(pattern);
    ::setenv("HOME", (path_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Autostart, AnEntryInTheConfigHomeTurnsItOnAndItsAbsenceOff) {
  Scratch scratch;
  const Autostart autostart("dev.corvane.Test", "/opt/Corvane/corvane-app", "Corvane");
  // Without XDG_CONFIG_HOME, or with one that is not absolute: ~/.config.
  EXPECT_EQ(autostart.file(), scratch.path() / "home/.config/autostart/dev.corvane.Test.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  // The same object follows each change to the variable, so the path is worked out on every call
  // and not kept from construction.
  EXPECT_EQ(autostart.file(), scratch.path() / "home/.config/autostart/dev.corvane.Test.desktop");
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  EXPECT_EQ(autostart.file(), scratch.path() / "config/autostart/dev.corvane.Test.desktop");

  // Comparing with false would fail on an error too: a missing file must count as plainly off.
  EXPECT_EQ(autostart.enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.enabled(), true);
  std::ifstream in(autostart.file());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, autostart.entry());
  EXPECT_NE(text.find("\nExec=\"/opt/Corvane/corvane-app\"\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "nothing to remove is no failure";

  // An entry someone hid is off.
  std::filesystem::create_directories(autostart.file().parent_path());
  // The file exists here, so existence alone must not make the entry count as on.
  std::ofstream(autostart.file()) << "[Desktop Entry]\nType=Application\nHidden=true\n";
  EXPECT_EQ(autostart.enabled(), false);
}

TEST(Autostart, AConfigHomeThatCannotHoldTheEntryIsAnError) {
  Scratch scratch;
  std::ofstream(scratch.path() / "file") << "x";
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "file").c_str(), 1);
  const Autostart autostart("dev.corvane.Test", "/opt/corvane-app", "Corvane");
  const auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().message.starts_with("could not make " + (scratch.path() / "file/autostart").string()))
      << enabled.error().message;
}

// What stands in the entry's place and is no small regular file is not
// waited on, nor read whole: an error, which the menu shows as off.
TEST(Autostart, AnEntryThatIsNoSmallFileIsAnError) {
  Scratch scratch;
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  const Autostart autostart("dev.corvane.Test", "/opt/corvane-app", "Corvane");
  std::filesystem::create_directories(autostart.file().parent_path());
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> arrange;
  };
  // Opening a fifo that has no writer blocks, /dev/zero never ends, and the sparse file reports
  // 2^30 bytes while taking almost no disk space.
  const std::vector<Case> cases = {
      {"a fifo", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a device",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a sparse file of 1 GiB",
       [](const std::filesystem::path& file) {
         std::ofstream(file) << "[Desktop Entry]\n";
         std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
       }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. For the link, this removes the link itself and not the
    // device.
    std::filesystem::remove(autostart.file());
    c.arrange(autostart.file());
    const auto enabled = autostart.enabled();
    // This tests that there is no value at all; a stored false would fail here.
    ASSERT_FALSE(enabled) << c.name;
    EXPECT_TRUE(enabled.error().message.starts_with("could not read " + autostart.file().string()))
        << c.name << ": " << enabled.error().message;
  }
  // Turning it on puts the entry in the place of what stood there.
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.enabled(), true);
}

TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  // Two layers of escaping add up. A quote gets one backslash as part of the argument, and that
  // backslash is doubled because the entry's values are escaped again; a lone backslash therefore
  // ends as four. A percent sign is doubled because a single one starts a field code.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/opt/corvane-app", R"("/opt/corvane-app")"},
      {"/home/ana/My Apps/corvane-app", R"("/home/ana/My Apps/corvane-app")"},
      {"/odd/\"quote\"/$HOME/`x`/app", R"("/odd/\\"quote\\"/\\$HOME/\\`x\\`/app")"},
      {"/back\\slash/app", R"("/back\\\\slash/app")"},
      {"/100%/app", R"("/100%%/app")"},
  };
  for (const auto& [path, written] : cases) EXPECT_EQ(exec_argument(path), written) << path;
}

TEST(Autostart, TheEntryIsAValidDesktopEntry) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no desktop-file-validate";
  Scratch scratch;
  ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  const Autostart autostart("dev.corvane.Test", "/odd \"place\"/$x/100%/corvane-app", "Corvane");
  ASSERT_TRUE(autostart.enable());
  const auto command = "desktop-file-validate '" + autostart.file().string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << autostart.entry();
}

}  // namespace
}  // namespace corvane::app::platform
