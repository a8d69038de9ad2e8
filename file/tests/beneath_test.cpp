/*
 * Tests `open_regular_beneath` against a real folder tree, with the same expectations for each way
 * of opening in `kWays`. The fixture builds the tree under the temporary folder, with files
 * outside `top` whose contents begin with "secret". The first test runs a table of paths and
 * compares the bytes read or the error. The second lets a thread exchange names while files are
 * opened, and checks that what is read comes from inside.
 */
#include "corvane/file/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::file {
namespace beneath_test {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Cut to the count actually read, so a short read shows as a shorter string, not as trailing zero
// bytes. EXPECT is used because ASSERT needs a function that returns void.
std::string read_whole(const ReadOnlyFile& file) {
  std::string bytes(file.length(), '\0');
  std::size_t got = 0;
  EXPECT_TRUE(file.read_at(0, bytes.data(), bytes.size(), got));
  bytes.resize(got);
  return bytes;
}

// Every way an open beneath a folder can take, by the name a case reports.
struct Way {
  std::string name;
  BeneathWays ways;
};
// A switch left out keeps its default: the first way runs with the defaults, the others turn off
// one switch or both.
const std::vector<Way> kWays = {
    {"the kernel's resolution, reopened through /proc", {}},
    {"the walk, reopened through /proc", {.resolve_in_kernel = false}},
    {"the kernel's resolution, found again by name", {.reopen_through_proc = false}},
    {"the walk, found again by name", {.resolve_in_kernel = false, .reopen_through_proc = false}},
};

// A folder `top` with files, links that stay inside and links that lead
// out, and what is no regular file; beside it what lies outside.
class Beneath : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // trees.
  Beneath() : dir_(fs::temp_directory_path() / ("corvane-beneath-" + std::to_string(::getpid()))) {
    const auto top = dir_ / "top";
    fs::create_directories(top / "assets");
    fs::create_directories(dir_ / "outside");
    write(top / "index.html", "client");
    write(top / "assets" / "app.js", "app");
    write(dir_ / "secret.txt", "secret");
    write(dir_ / "outside" / "page.txt", "secret page");
    // A relative target starts from the link's own folder. So `chain.js` passes through two links
    // to reach `app.js`, and `up.html` climbs from `assets` to `top` without leaving it.
    fs::create_symlink("app.js", top / "assets" / "alias.js");
    fs::create_symlink("assets/alias.js", top / "chain.js");
    fs::create_symlink("../index.html", top / "assets" / "up.html");
    fs::create_directory_symlink("assets", top / "inner");
    // This link and the next end at a file inside `top`, but their targets pass through a place
    // outside it.
    fs::create_symlink(top / "assets" / "app.js", top / "absolute.js");
    fs::create_symlink("../top/assets/app.js", top / "around.js");
    fs::create_symlink("../secret.txt", top / "out.txt");
    fs::create_symlink(dir_ / "secret.txt", top / "out-absolute.txt");
    fs::create_directory_symlink("../outside", top / "out-folder");
    fs::create_symlink("/nothing/here", top / "out-nowhere.txt");
    fs::create_symlink("missing.js", top / "dangling.js");
    fs::create_symlink("loop.js", top / "loop.js");
    ::mkfifo((top / "fifo").c_str(), 0600);
    fs::create_symlink("fifo", top / "fifo-link");
    // Binding creates the socket's name in the folder, and closing the descriptor leaves that name
    // there.
    const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, so the zero from `address{}` stays as the
    // terminator.
    std::strncpy(address.sun_path, (top / "socket").c_str(), sizeof address.sun_path - 1);
    ::bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(unix_socket);
    // Like /dev/zero; only a user who may make devices gets one.
    device_ = ::mknod((top / "device").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    // An O_PATH descriptor cannot be read from; it only marks the place where lookups start.
    top_.reset(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // `remove_all` deletes links themselves and does not follow them.
  ~Beneath() override { fs::remove_all(dir_); }

  fs::path dir_;
  Descriptor top_;
  bool device_ = false;
};

TEST_F(Beneath, EveryWayFollowsOnlyTheLinksThatStayInside) {
  struct Case {
    std::string path;
    std::optional<std::string> bytes;  // none: refused with `error`
    std::errc error{};
  };
  // The empty path stands for `top` itself, hence the directory error. A ".." is not refused as
  // such: `inner/..` climbs from `assets` back to `top`. The fifo has no writer, so a plain
  // blocking open for reading would hang the test.
  std::vector<Case> cases = {
      {"assets/app.js", "app"},
      {"assets/alias.js", "app"},
      {"chain.js", "app"},
      {"assets/up.html", "client"},
      {"inner/app.js", "app"},
      {"inner/../index.html", "client"},
      {"", std::nullopt, std::errc::is_a_directory},
      {"inner", std::nullopt, std::errc::is_a_directory},
      // A link leads out by its own words, wherever it would end.
      {"absolute.js", std::nullopt, std::errc::cross_device_link},
      {"around.js", std::nullopt, std::errc::cross_device_link},
      {"out.txt", std::nullopt, std::errc::cross_device_link},
      {"out-absolute.txt", std::nullopt, std::errc::cross_device_link},
      {"out-folder/page.txt", std::nullopt, std::errc::cross_device_link},
      {"out-nowhere.txt", std::nullopt, std::errc::cross_device_link},
      {"../secret.txt", std::nullopt, std::errc::cross_device_link},
      {"missing.js", std::nullopt, std::errc::no_such_file_or_directory},
      {"dangling.js", std::nullopt, std::errc::no_such_file_or_directory},
      {"assets/app.js/more", std::nullopt, std::errc::not_a_directory},
      {"loop.js", std::nullopt, std::errc::too_many_symbolic_link_levels},
      {"fifo", std::nullopt, std::errc::invalid_argument},
      {"fifo-link", std::nullopt, std::errc::invalid_argument},
      {"socket", std::nullopt, std::errc::invalid_argument},
  };
  // Without the device the name would be missing and the open would fail with a different error.
  if (device_) cases.push_back({"device", std::nullopt, std::errc::invalid_argument});
  for (const auto& way : kWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way.name + ": " + c.path);
      auto opened = open_regular_beneath(top_, c.path, way.ways);
      if (c.bytes) {
        // ASSERT ends the test here, since `*opened` below must hold a file. In the refused branch
        // the message is evaluated only on failure, when there is a file to read.
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(read_whole(*opened), *c.bytes);
      } else {
        ASSERT_FALSE(opened) << "opened " << read_whole(*opened);
        EXPECT_EQ(opened.error(), c.error) << opened.error().message();
      }
    }
  }
}

// A folder, and then a file, swapped again and again with a link out while
// they are opened: whatever each open meets, it never reads what lies
// outside. Each way runs until it has met both the inside and the link, in
// a bounded number of rounds.
TEST_F(Beneath, NoWayIsLedOutByASwapMidWay) {
  const auto top = dir_ / "top";
  fs::create_directory(top / "swapped");
  write(top / "swapped" / "page.txt", "inside page");
  fs::create_directory_symlink("../outside", top / "swapped-out");
  write(top / "file.txt", "inside file");
  fs::create_symlink("../secret.txt", top / "file-out");
  struct Pair {
    // `asked` is relative to `top`; `real` and `link` are the full names that trade places.
    fs::path asked, real, link;
  };
  // The first pair swaps a folder in the middle of the path, the second the last part. `outside`
  // has a `page.txt` too, so following the swapped link would find a file and read "secret page".
  const std::vector<Pair> pairs = {
      {"swapped/page.txt", top / "swapped", top / "swapped-out"},
      {"file.txt", top / "file.txt", top / "file-out"},
  };
  // The lower bound gives the race many chances even if both outcomes show early; the upper one
  // makes a way that never meets one of them fail instead of running on.
  constexpr int kLeastRounds = 2'000;
  constexpr int kMostRounds = 200'000;
  for (const auto& pair : pairs) {
    // Stopped and joined however the rounds end.
    std::jthread swapper([&](std::stop_token stop) {
      // The exchange is a single step, so the asked name exists throughout, as the real thing or
      // as the link. The names may be left exchanged at the end, which does no harm as the next
      // pair uses others.
      for (int i = 0; i < 50'000'000 && !stop.stop_requested(); ++i) {
        ::renameat2(AT_FDCWD, pair.real.c_str(), AT_FDCWD, pair.link.c_str(), RENAME_EXCHANGE);
      }
    });
    for (const auto& way : kWays) {
      SCOPED_TRACE(way.name + ": " + pair.asked.string());
      int inside = 0, refused = 0, rounds = 0;
      // If the first refusal comes in round 5,000 and an inside read came earlier, the loop ends
      // right after that round.
      for (; rounds < kMostRounds && (rounds < kLeastRounds || inside == 0 || refused == 0); ++rounds) {
        auto opened = open_regular_beneath(top_, pair.asked, way.ways);
        // Which error it is does not matter here, since a swap can be noticed at different steps.
        if (!opened) {
          ++refused;
          continue;
        }
        const auto bytes = read_whole(*opened);
        // Both inside files begin with "inside", so an empty read fails as well as a secret one.
        ASSERT_TRUE(bytes.starts_with("inside")) << "read " << bytes << " in round " << rounds;
        ++inside;
      }
      // If either count is 0, the way met only one side of the swap and the rounds tested little.
      EXPECT_GT(inside, 0);
      EXPECT_GT(refused, 0);
    }
  }
}

}  // namespace beneath_test
}  // namespace corvane::file
