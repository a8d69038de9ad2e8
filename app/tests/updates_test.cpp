// Update checks against a manifest server of the test's own on loopback,
// with archives packed by tar and signed by the system's minisign: what each
// check logs, what it asked for, and the bundle after it.
#include "corvane/app/updates.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stop_token>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "../../host-core/tests/host_support.hpp"
#include "../../archive/tests/tar_bytes.hpp"
#include "../../file/tests/deep_trees.hpp"
#include "corvane/async/detach.hpp"
#include "update_fixture.hpp"

namespace corvane::app::updates {
namespace updates_test {

using namespace app::testing;
using namespace std::chrono_literals;

// The log's lines while a captured log lives, each as "level message".
class LogLines {
 public:
  // Reads the log afresh on each call, so it can be called while a check still runs and again
  // after it.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream in(log_.text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  host_core::testing::CapturedLog log_;
};

const std::string kNewest = "info this is the newest build";
const std::string kInstalling = "info installing an update version=1.1.0";
// The reason follows directly after "err=". This prefix comes after kInstalling, when an announced
// install fails; kCheckFailed stands alone, for a check that ended before there was anything to
// install.
const std::string kNotInstalled = "warning the update could not be installed err=";
const std::string kCheckFailed = "warning the update check failed err=";

TEST(UpdateChecks, ANewerSignedArchiveReplacesTheBundleWhole) {
  UpdateWorld world;
  world.offer_update();
  LogLines log;
  // Stays false, so nothing but the check itself decides how it ends.
  const std::atomic<bool> stop = false;
  // The result is the version installed, or nothing when no install took place.
  EXPECT_EQ(check_once(world.settings(), stop), "1.1.0");
  EXPECT_EQ(log.lines(), std::vector<std::string>{kInstalling});
  // The maps are compared whole: web/old.js must be gone and web/new.js present, so copying the
  // new files over the old ones would fail here.
  EXPECT_EQ(files_in(world.bundle()), kNewBundle);
  // files_in compares names and texts only, so the permission to run the program is looked at
  // separately.
  EXPECT_NE(fs::status(world.bundle() / "corvane-app").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The staging folder, and the old bundle with it, are gone.
  EXPECT_EQ(world.beside_the_bundle(), (std::vector<std::string>{".Corvane.update-lock", "Corvane"}));
  EXPECT_EQ(world.asked("/latest.json"), 1);
  EXPECT_EQ(world.asked("/archive.tar.gz"), 1);
}

// The bundle the updates offer as a packer writes it (its folder, "web/", its
// four files: six entries of 57 bytes), then `more`, served and signed at
// /archive.tar.gz.
void offer_crafted(UpdateWorld& world, const std::string& more) {
  using namespace archive::testing;
  // Type '5' is a folder in a tar header. The folders come before the files that lie in them.
  std::string tar = member("Corvane/", '5', "", {.mode = "0000755"}) + member("Corvane/web/", '5', "", {.mode = "0000755"});
  for (const auto& [name, text] : kNewBundle) {
    // The mode is written by hand here, where pack() gets it from the file on disk.
    tar += member("Corvane/" + name, '0', text, {.mode = name == "corvane-app" ? "0000755" : "0000644"});
  }
  // `more` has to stand before the end marker, since a tar reader stops there. The archive is
  // written two levels above the bundle, outside the folder that beside_the_bundle() lists.
  const fs::path archive = gzipped(world.bundle().parent_path().parent_path() / "crafted.tar.gz", tar + more + kTarEnd);
  world.route("/archive.tar.gz", {.body = read_file(archive)});
  // The signature is genuine, so a crafted archive passes the signature check and whatever refuses
  // it is the unpacking.
  world.offer_manifest("1.1.0", world.key().sign(archive));
}

// Every check that must not install: its log, and the bundle as it was.
TEST(UpdateChecks, WhatDoesNotCheckLeavesTheBundleUntouched) {
  struct Case {
    const char* name;
    // Gets the settings as well, since some cases need a tighter limit, another target or another
    // running version.
    std::function<void(UpdateWorld&, Settings&)> arrange;
    std::vector<std::string> logged;  // the last line is matched as a prefix
    // Zero where the refusal must come before the download, from the manifest or from the
    // signature's own text; one where the archive's bytes are needed to find the fault.
    int archives = 1;                 // requests of the archive
  };
  const auto signed_elsewhere = [](UpdateWorld& world) {
    const fs::path other = world.bundle().parent_path().parent_path() / "other.tar.gz";
    write_file(other, "other bytes");
    // A good signature by the right key, but over other bytes. Nothing in its text gives it away,
    // so the archive has to be fetched before it can be refused.
    return world.key().sign(other);
  };
  const auto with_line = [](std::string text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string each; std::getline(in, each);) lines.push_back(each);
    // The index counts from zero: 2 is the trusted comment in a signature file. The other lines
    // are passed on as they were.
    lines[index] = line;
    std::string out;
    for (const auto& each : lines) out += each + "\n";
    return out;
  };
  const std::vector<Case> cases = {
      {"the signature of another file",
       [&](UpdateWorld& world, Settings&) {
         world.offer_archive();
         world.offer_manifest("1.1.0", signed_elsewhere(world));
       },
       {kInstalling, kNotInstalled + "the archive's signature does not verify"}},
      {"a trusted comment changed",
       [&](UpdateWorld& world, Settings&) {
         const auto archive = world.offer_archive();
         world.offer_manifest("1.1.0", with_line(world.key().sign(archive), 2, "trusted comment: version 9"));
       },
       {kInstalling, kNotInstalled + "the trusted comment's signature does not verify"}},
      {"a legacy signature",
       [](UpdateWorld& world, Settings&) {
         const auto archive = world.offer_archive();
         // The form can be told from the signature file alone, so the archive is never asked for.
         world.offer_manifest("1.1.0", world.key().sign(archive, "legacy", true));
       },
       {kInstalling, kNotInstalled + "the signature is of the legacy form, made over the whole file, which is refused"},
       0},
      {"another key",
       [](UpdateWorld& world, Settings&) {
         const auto archive = world.offer_archive();
         // The signature names the key that made it, so this too is refused without a download.
         world.offer_manifest("1.1.0", world.other_key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive was signed with another key"}, 0},
      {"a signature that is no base64",
       [](UpdateWorld& world, Settings&) {
         world.offer_update();
         // Replaces the manifest that offer_update has just routed; the archive stays on offer,
         // which makes the count of zero requests meaningful.
         world.route("/latest.json", {.body = R"({"version":"1.1.0","url":")" + world.base() +
                                              R"(/archive.tar.gz","signature":"not base64!"})"});
       },
       {kInstalling, kNotInstalled + "the archive's signature is not base64"}, 0},
      {"an older version", [](UpdateWorld& world, Settings&) { world.offer_update("0.9.12"); }, {kNewest}, 0},
      {"the same version", [](UpdateWorld& world, Settings&) { world.offer_update("1.0"); }, {kNewest}, 0},
      {"the same version with a v", [](UpdateWorld& world, Settings&) { world.offer_update("v1.0.0"); }, {kNewest}, 0},
      {"older as numbers, newer as text",
       [](UpdateWorld& world, Settings& settings) {
         // By numbers the second parts are 9 and 10, so 1.9.0 is older; as text "9" sorts after
         // "1" and it would be taken for newer.
         settings.version = "1.10.0";
         world.offer_update("1.9.0");
       },
       {kNewest}, 0},
      {"a manifest that is not there",
       [](UpdateWorld& world, Settings&) { world.route("/latest.json", {.status = 404, .body = "no"}); },
       {kCheckFailed + "the update service answered 404"}, 0},
      {"a manifest that stalls",
       [](UpdateWorld& world, Settings& settings) {
         world.route("/latest.json", {.stall = true});
         // Shorter than the 5 s of the fixture, to keep the wait brief, and well under the 10 s
         // allowed for the whole manifest, so the stall is what ends it.
         settings.limits.stall = 1s;
       },
       {kCheckFailed + "the update manifest could not be fetched: the exchange stalled"}, 0},
      {"a manifest that is no JSON",
       [](UpdateWorld& world, Settings&) { world.route("/latest.json", {.body = "<html>"}); },
       {kCheckFailed + "the update manifest does not read: "}, 0},
      {"a manifest without a version",
       [](UpdateWorld& world, Settings&) { world.route("/latest.json", {.body = R"({"url":"x","signature":"y"})"}); },
       {kCheckFailed + "the update manifest does not read: missing field `version`"}, 0},
      {"a version that is not numbers",
       [](UpdateWorld& world, Settings&) { world.offer_update("1.1.0-beta\\nwarning forged"); },
       {kCheckFailed + "the update manifest's version is not numbers parted by dots"}, 0},
      {"no archive for this computer",
       [](UpdateWorld& world, Settings& settings) {
         world.offer_update();
         // The manifest lists darwin-aarch64 and this computer's own target, and this name is
         // neither.
         settings.target = "plan9-mips";
       },
       {kCheckFailed + "the update manifest offers no archive for plan9-mips"}, 0},
      {"an archive that is not there",
       [](UpdateWorld& world, Settings&) {
         world.offer_update();
         // The manifest and its signature stay good; only the archive's answer is replaced.
         world.route("/archive.tar.gz", {.status = 404, .body = "gone"});
       },
       {kInstalling, kNotInstalled + "the archive could not be fetched: the server answered 404"}},
      {"an archive that stalls",
       [](UpdateWorld& world, Settings& settings) {
         world.offer_update();
         world.route("/archive.tar.gz", {.stall = true});
         settings.limits.stall = 1s;
       },
       {kInstalling, kNotInstalled + "the archive could not be fetched: the exchange stalled"}},
      {"an archive longer than allowed",
       [](UpdateWorld& world, Settings& settings) {
         world.offer_update();
         // Counts the bytes as sent, before unpacking, unlike unpacked_bytes further down.
         settings.limits.archive_bytes = 100;
       },
       {kInstalling, kNotInstalled + "the archive could not be fetched: the archive is longer than 100 bytes"}},
      {"an archive over plain http to another computer",
       [](UpdateWorld& world, Settings&) {
         const auto archive = world.offer_archive();
         world.route("/latest.json", {.body = R"({"version":"1.1.0","url":"http://192.0.2.1/archive.tar.gz",)"
                                              R"("signature":")" + base64(world.key().sign(archive)) + R"("})"});
       },
       {kInstalling, kNotInstalled + "the archive could not be fetched: the address must use https, as plain http "
                                     "goes only to this computer"},
       0},
      {"a link that leads out of the bundle",
       [](UpdateWorld& world, Settings&) {
         // Read from Corvane/web, the first ".." is the bundle, the second the folder unpacked
         // into and the third lies above that. The unpacking itself refuses it, and names the path
         // as the archive does, with "Corvane/" in front.
         const auto archive = world.offer_archive(
             kNewBundle, [](const fs::path& work) { fs::create_symlink("../../..", work / "Corvane" / "web" / "up"); });
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: Corvane/web/up links outside the release"}},
      // Out of the bundle, to a sibling it would have once installed, but not
      // out of the folder the archive was unpacked into.
      {"a link that leads beside the bundle",
       [](UpdateWorld& world, Settings&) {
         // One step fewer: "../../Other" ends inside the folder unpacked into, so the first check
         // lets it pass. It is caught when links are judged from the bundle's own root, which is
         // why the message says web/side without "Corvane/".
         const auto archive = world.offer_archive(
             kNewBundle, [](const fs::path& work) { fs::create_symlink("../../Other", work / "Corvane" / "web" / "side"); });
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: web/side links outside the release"}},
      {"no program in the bundle",
       [](UpdateWorld& world, Settings&) {
         const auto archive = world.offer_archive({{"web/index.html", "new page"}});
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive's bundle holds no corvane-app"}},
      {"two folders in the archive",
       [](UpdateWorld& world, Settings&) {
         // The arranging function gets the folder above the bundle, and pack() hands tar every
         // entry it finds there, so "Other" becomes a second top folder.
         const auto archive = world.offer_archive(
             kNewBundle, [](const fs::path& work) { write_file(work / "Other" / "corvane-app", "x"); });
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive does not hold one folder, the bundle"}},
      // The bundle: six entries (its folder, two files, "web/" and two files
      // in it) of 57 bytes; here with 100,000 bytes more in a seventh.
      {"more bytes than it may unpack to",
       [](UpdateWorld& world, Settings& settings) {
         const auto archive = world.offer_archive(kNewBundle, [](const fs::path& work) {
           // Zeros pack down to very little, so only a count of the unpacked bytes can notice
           // them.
           write_file(work / "Corvane" / "zeros", std::string(100'000, '\0'));
         });
         world.offer_manifest("1.1.0", world.key().sign(archive));
         // Exactly the size of the zeros: that file alone would fit, and the bundle's other 57
         // bytes carry the total to 100,057.
         settings.limits.unpacked_bytes = 100'000;
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: it unpacks to more than 100000 bytes"}},
      {"more entries than it may unpack to",
       [](UpdateWorld& world, Settings& settings) {
         world.offer_update();
         // One less than the bundle's six entries, which shows that folders count as well as
         // files.
         settings.limits.unpacked_entries = 5;
       },
       {kInstalling,
        kNotInstalled + "the archive would not unpack: it unpacks to more than 5 files, folders and links"}},
      {"a sparse file",
       [](UpdateWorld& world, Settings&) {
         const fs::path work = world.bundle().parent_path().parent_path() / "sparse-work";
         lay_out(work / "Corvane", kNewBundle);
         std::ofstream(work / "Corvane" / "holes", std::ios::binary) << "x";
         // Grows the file to 67,108,864 bytes with a single byte written; the rest is a hole that
         // takes no room on disk.
         fs::resize_file(work / "Corvane" / "holes", 64 << 20);
         const fs::path archive = work.parent_path() / "sparse.tar.gz";
         // With --sparse tar records the hole instead of storing zeros, and so writes the kind of
         // member the unpacking refuses.
         run_program("tar", {"--sparse", "-czf", archive.string(), "-C", work.string(), "Corvane"});
         world.route("/archive.tar.gz", {.body = read_file(archive)});
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: Corvane/holes is a sparse file"}},
      // A member with no name but its prefix is the folder "Corvane/d/" to a
      // reader that joins the two, declaring data: refused at its header,
      // before what would be its data, the headers of fifty more files or of
      // a sparse one, is read.
      {"a member named only by its prefix",
       [](UpdateWorld& world, Settings& settings) {
         std::string inside;
         // An empty file is a header and nothing more, so the text built here is itself a run of
         // fifty valid tar entries.
         for (int i = 0; i < 50; ++i) inside += archive::testing::member("Corvane/d/f" + std::to_string(i), '0', "");
         offer_crafted(world, archive::testing::member("", '0', inside, {.prefix = "Corvane/d"}));
         // Lets the bundle's six entries through but not fifty more. Had the reader taken the
         // member's data for entries, the refusal would have been about their number and not about
         // a folder with data.
         settings.limits.unpacked_entries = 20;
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: Corvane/d/ is a folder with data"}},
      {"a sparse member inside a member named only by its prefix",
       [](UpdateWorld& world, Settings& settings) {
         const std::string holes = archive::testing::sparse_member("Corvane/d/holes", 64 << 20);
         offer_crafted(world, archive::testing::member("", '0', holes, {.prefix = "Corvane/d"}));
         // 1,048,576 bytes against the 67,108,864 the hidden sparse file declares: reading that
         // header would bring a different refusal from the one expected.
         settings.limits.unpacked_bytes = 1 << 20;
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: Corvane/d/ is a folder with data"}},
      {"a long name that leads outside",
       [](UpdateWorld& world, Settings&) {
         using namespace archive::testing;
         // A long-name entry gives the name of the member after it. That member's own header says
         // Corvane/short, so the path has to be judged after the long name is applied, and the
         // message shows the applied one.
         offer_crafted(world, long_name("Corvane/../../outside") + member("Corvane/short", '0', "outside"));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: Corvane/../../outside lies outside the release"}},
      {"an extended header that names a path outside",
       [](UpdateWorld& world, Settings&) {
         using namespace archive::testing;
         // The same trick by way of a pax header, whose "path" record replaces the name in the
         // header that follows.
         offer_crafted(world, extension(record("path", "../outside")) + member("Corvane/short", '0', "outside"));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: ../outside lies outside the release"}},
      {"a signed archive that is no tar",
       [](UpdateWorld& world, Settings&) {
         const fs::path archive = world.bundle().parent_path().parent_path() / "plain.tar.gz";
         write_file(archive, "not gzip at all");
         // The served bytes are the signed ones, so the signature verifies and the failure is left
         // to the unpacking. The expected line ends after "would not unpack: ", so the reason
         // itself is not pinned down.
         world.route("/archive.tar.gz", {.body = "not gzip at all"});
         world.offer_manifest("1.1.0", world.key().sign(archive));
       },
       {kInstalling, kNotInstalled + "the archive would not unpack: "}},
  };
  for (const auto& c : cases) {
    // A world of its own for each case, with fresh keys, routes and bundle, so no lock file or
    // staging folder carries over.
    UpdateWorld world;
    Settings settings = world.settings();
    c.arrange(world, settings);
    LogLines log;
    const std::atomic<bool> stop = false;
    EXPECT_EQ(check_once(settings, stop), std::nullopt) << c.name;
    auto lines = log.lines();
    // Every case expects at least one line, so once the sizes agree the log is not empty and
    // lines.back() below can be read. The count also guards against a forged line: the version
    // "1.1.0-beta\nwarning forged" reaches the parser with a real line break, and would add a line
    // if it were logged as it is.
    ASSERT_EQ(lines.size(), c.logged.size()) << c.name << ": " << (lines.empty() ? "" : lines.back());
    // Stops short of the last line, which is only matched by its beginning.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], c.logged[i]) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.logged.back())) << c.name << ": " << lines.back();
    EXPECT_EQ(files_in(world.bundle()), kOldBundle) << c.name;
    EXPECT_EQ(world.asked("/archive.tar.gz"), c.archives) << c.name;
    const auto beside = world.beside_the_bundle();
    // The names are sorted and '.' comes before 'C', so the bundle is last whatever hidden names
    // stand beside it.
    EXPECT_EQ(beside.back(), "Corvane") << c.name;
    // At most the lock file and the bundle. The lock file is missing when the check ended before
    // an install began, so the exact number is not asked for.
    EXPECT_LE(beside.size(), 2u) << c.name << ": the staging folder is left";
  }
}

// A bundle holding one file 2,000 folders down, a few hundred bytes of
// archive, under the usual limit of 1,024 descriptors: refused with nothing
// left beside the bundle, and the next install goes through.
TEST(UpdateChecks, ADeepArchiveIsRefusedAndLeavesNothingBehind) {
  UpdateWorld world;
  std::string deep = "Corvane/";
  for (int i = 0; i < 2000; ++i) deep += "a/";
  // The path is 4,009 characters long, 8 for "Corvane/", 4,000 for the folders and 1 for the file,
  // far beyond a tar header's name field, so it travels as a long name before a member with a
  // short one.
  offer_crafted(world, archive::testing::long_name(deep + "f") + archive::testing::member("f", '0', "deep"));
  // With 2,000 levels and 1,024 descriptors, code that kept one folder open for each level would
  // run out before reaching the bottom.
  const file::testing::DescriptorLimit limit(1024);
  LogLines log;
  const std::atomic<bool> stop = false;
  EXPECT_EQ(check_once(world.settings(), stop), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kInstalling, kNotInstalled + "the archive would not unpack: " +
                                                                   deep + "f lies more than 64 folders deep"}));
  EXPECT_EQ(files_in(world.bundle()), kOldBundle);
  EXPECT_EQ(world.beside_the_bundle(), (std::vector<std::string>{".Corvane.update-lock", "Corvane"}));

  // The same world again, with the lock file of the refused install still there: its mere presence
  // must not block the next install.
  world.offer_update();
  EXPECT_EQ(check_once(world.settings(), stop), "1.1.0");
  EXPECT_EQ(files_in(world.bundle()), kNewBundle);
  EXPECT_EQ(world.beside_the_bundle(), (std::vector<std::string>{".Corvane.update-lock", "Corvane"}));
}

// What earlier installs staged beside the bundle, a tree 2,000 folders deep
// and a second folder of unpacked files, stands in the way of no install:
// each stages in a folder of its own, and first removes the earlier ones,
// under the usual limit of 1,024 descriptors.
TEST(UpdateChecks, WhatEarlierInstallsLeftIsRemovedBeforeTheNext) {
  // Once the plain name and once the name with a suffix. Both begin like .Corvane.update-lock,
  // which must outlive the clean-up, as the last expectation of the loop shows.
  for (const std::string left : {".Corvane.update", ".Corvane.update.k3Xq9z"}) {
    UpdateWorld world;
    world.offer_update();
    const fs::path earlier = world.bundle().parent_path() / left;
    fs::create_directories(earlier / "unpacked" / "Corvane");
    write_file(earlier / "unpacked" / "Other" / "corvane-app", "an earlier download's");
    // Made before the descriptor limit is set, so that the limit bears on the removal and not on
    // the building of the tree.
    file::testing::dig(earlier / "unpacked" / "Corvane", 2000);
    const file::testing::DescriptorLimit limit(1024);
    LogLines log;
    const std::atomic<bool> stop = false;
    EXPECT_EQ(check_once(world.settings(), stop), "1.1.0") << left;
    // Clearing away what was left is not logged when it succeeds.
    EXPECT_EQ(log.lines(), std::vector<std::string>{kInstalling}) << left;
    EXPECT_EQ(files_in(world.bundle()), kNewBundle) << left;
    EXPECT_EQ(world.beside_the_bundle(), (std::vector<std::string>{".Corvane.update-lock", "Corvane"})) << left;
  }
}

// A staging folder that cannot be removed whole, this install's own (the old
// bundle it holds after the swap) or an earlier one's, is logged and left:
// the install goes through all the same, and a later one removes it once it
// can be.
TEST(UpdateChecks, AStagingFolderThatCannotBeRemovedIsLoggedAndLeft) {
  UpdateWorld world;
  // The file lies in the running bundle, so the first swap carries it into the staging folder
  // together with the old build.
  file::testing::Pinned pinned(world.bundle() / "web" / "pinned");
  if (!pinned.pinned()) GTEST_SKIP() << "no file can be made unremovable here";
  // The log names the staging folder in full. Its suffix differs from install to install, so the
  // expected text breaks off just before it.
  const std::string left = "warning a staging folder could not be removed err=" +
                           (world.bundle().parent_path() / ".Corvane.update.").string();
  const auto stayed = [&](const std::string& line) {
    // The two parts leave open the suffix between them and the system's reason at the end.
    return line.starts_with(left) && line.find("/unpacked/Corvane/web/pinned could not be removed: ") != std::string::npos;
  };
  const std::atomic<bool> stop = false;
  // Both versions are newer than the 1.0.0 in the settings. In the first round the install fails
  // to remove its own staging folder, which now holds the pinned file. In the second it fails on
  // that earlier folder, while its own, holding the unpinned 1.1.0 build, goes away. Each round
  // therefore logs one warning.
  for (const std::string version : {"1.1.0", "1.2.0"}) {
    world.offer_update(version);
    LogLines log;
    EXPECT_EQ(check_once(world.settings(), stop), version);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << version;
    EXPECT_EQ(lines[0], "info installing an update version=" + version);
    EXPECT_TRUE(stayed(lines[1])) << version << ": " << lines[1];
    // The pinned file left with the old bundle, so the new one is complete and holds nothing
    // extra.
    EXPECT_EQ(files_in(world.bundle()), kNewBundle) << version;
    const auto beside = world.beside_the_bundle();
    // The lock file, one staging folder and the bundle, in that order, as '-' sorts before '.'. It
    // is still three after the second round, so leftovers do not pile up.
    ASSERT_EQ(beside.size(), 3u) << version;
    EXPECT_TRUE(beside[1].starts_with(".Corvane.update.")) << version << ": " << beside[1];
  }
  // From here the file can be removed, and the next install clears the old folder without a word
  // in the log.
  pinned.let_go();
  world.offer_update("1.3.0");
  LogLines log;
  EXPECT_EQ(check_once(world.settings(), stop), "1.3.0");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info installing an update version=1.3.0"});
  EXPECT_EQ(world.beside_the_bundle(), (std::vector<std::string>{".Corvane.update-lock", "Corvane"}));
}

// The manifest's forms: the version as `name`, one archive at the top level.
TEST(UpdateChecks, ReadsEachFormOfTheManifest) {
  struct Case {
    const char* name;
    // A function and not a text, because the server's address and the signature exist only once
    // the case's world does.
    std::function<std::string(const std::string& url, const std::string& signature)> manifest;
  };
  const std::vector<Case> cases = {
      {"name for version, platforms",
       [](const std::string& url, const std::string& signature) {
         return R"({"name":"1.1.0","platforms":{")" + std::string(this_target()) + R"(":{"url":")" + url +
                R"(","signature":")" + signature + R"("}}})";
       }},
      {"one archive at the top",
       [](const std::string& url, const std::string& signature) {
         // The field "extra" is unknown to the reader and must not make it refuse the manifest.
         return R"({"version":"1.1.0","url":")" + url + R"(","signature":")" + signature + R"(","extra":[1,2]})";
       }},
  };
  for (const auto& c : cases) {
    UpdateWorld world;
    const auto archive = world.offer_archive();
    world.route("/latest.json", {.body = c.manifest(world.base() + "/archive.tar.gz", base64(world.key().sign(archive)))});
    LogLines log;
    const std::atomic<bool> stop = false;
    EXPECT_EQ(check_once(world.settings(), stop), "1.1.0") << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{kInstalling}) << c.name;
    EXPECT_EQ(files_in(world.bundle()), kNewBundle) << c.name;
  }
}

// The build settings: none, an endpoint without a key, and endpoints the
// updater will not speak to. Nothing is asked of the server.
TEST(UpdateChecks, AnUpdaterThatCannotBeBuiltChecksNothing) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> arrange;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no endpoint", [](Settings& settings) { settings.endpoint.clear(); },
       "info this build has no update endpoint; nothing to check"},
      {"no endpoint and no key",
       [](Settings& settings) {
         settings.endpoint.clear();
         settings.pubkey.clear();
       },
       "info this build has no update endpoint; nothing to check"},
      {"an endpoint without a key", [](Settings& settings) { settings.pubkey.clear(); },
       "warning the updater could not be built err=this build has no public key to check updates with"},
      {"a key that does not read", [](Settings& settings) { settings.pubkey = "RWQ"; },
       "warning the updater could not be built err=the public key is neither a minisign public key file in base64 "
       "nor its key line"},
      {"plain http to another computer",
       [](Settings& settings) { settings.endpoint = "http://192.0.2.1/latest.json"; },
       "warning the updater could not be built err=the update endpoint must be an https address, or plain http to "
       "this computer"},
      {"not an address", [](Settings& settings) { settings.endpoint = "latest.json"; },
       "warning the updater could not be built err=the update endpoint must be an https address, or plain http to "
       "this computer"},
      {"a running version that is not numbers", [](Settings& settings) { settings.version = "dev"; },
       "warning the updater could not be built err=the running version dev is not numbers parted by dots"},
      {"no bundle", [](Settings& settings) { settings.bundle = "/nowhere/Corvane"; },
       "warning the updater could not be built err=the program's bundle /nowhere/Corvane is not a folder"},
      {"a platform that cannot tell its bundle", [](Settings& settings) { settings.bundle.clear(); },
       "warning the updater could not be built err=the program's bundle could not be found"},
  };
  for (const auto& c : cases) {
    UpdateWorld world;
    // A good update is on offer in every case, so only the changed setting can explain that
    // nothing was installed.
    world.offer_update();
    Settings settings = world.settings();
    c.arrange(settings);
    LogLines log;
    const std::atomic<bool> stop = false;
    EXPECT_EQ(check_once(settings, stop), std::nullopt) << c.name;
    // The whole line is compared. A build without an endpoint is logged as information, since it
    // has nothing to check; a setting that is wrong gets a warning.
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
    EXPECT_EQ(world.asked("/latest.json"), 0) << c.name;
    EXPECT_EQ(files_in(world.bundle()), kOldBundle) << c.name;
  }
  // A default build has neither.
  const Settings built = built_in("/nowhere", {});
  // Holds only where the build sets neither an endpoint nor a key.
  EXPECT_EQ(built.endpoint, "");
  EXPECT_EQ(built.pubkey, "");
  EXPECT_EQ(built.target, this_target());
  // The version compiled in must itself be numbers parted by dots, or every check would end like
  // the "dev" case above.
  EXPECT_TRUE(Version::read(built.version));
}

// A check that finds an install running gives up; the one running installs,
// once.
TEST(UpdateChecks, TwoChecksAtOnceInstallOnce) {
  UpdateWorld world;
  const auto archive = world.offer_archive();
  world.offer_manifest("1.1.0", world.key().sign(archive));
  // Replaces the plain answer with one the server keeps back until let_go(), which stops the first
  // install in the middle of its download.
  world.route("/archive.tar.gz", {.body = read_file(archive), .held = true});
  LogLines log;
  const std::atomic<bool> stop = false;
  std::optional<std::string> first;
  // `first` is written on this thread and read only after the join, so it needs no lock.
  std::thread running([&] { first = check_once(world.settings(), stop); });
  // Once the server is holding the answer, the first check has begun its install, so the second is
  // certain to meet it and the outcome does not hang on timing.
  ASSERT_TRUE(world.wait_held());
  // This check reads the manifest and announces the install too, but gives up before it asks for
  // the archive; hence two kInstalling lines and only one request.
  EXPECT_EQ(check_once(world.settings(), stop), std::nullopt);
  EXPECT_EQ(files_in(world.bundle()), kOldBundle);
  world.let_go();
  running.join();
  EXPECT_EQ(first, "1.1.0");
  // The first check's line comes first, then the two of the second. The first one logs nothing
  // more, as its install succeeds.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kInstalling, kInstalling,
                                                  kNotInstalled + "another update is being installed"}));
  EXPECT_EQ(files_in(world.bundle()), kNewBundle);
  EXPECT_EQ(world.asked("/archive.tar.gz"), 1);
}

// The program's checks: one at once, one a day on the driven clock, and one
// for each press of the menu item; what this program installed counts as
// its version from then on.
TEST(UpdateChecks, ChecksAtStartThenDaily) {
  UpdateWorld world;
  // The url and signature are no real ones, which does no harm: the version equals the running
  // one, so neither is used.
  world.route("/latest.json", {.body = R"({"version":"1.0.0","url":"x","signature":"y"})"});
  LogLines log;
  // Stands still until the test advances it, so a day passes in no time and to the second.
  auto clock = std::make_shared<async::TestClock>();
  auto checks = std::make_shared<Checks>(world.settings(), clock);
  boost::asio::io_context tasks;
  // Keeps run() from returning while the daily task is asleep and nothing is ready to run.
  auto busy = boost::asio::make_work_guard(tasks);
  std::thread runtime([&] { tasks.run(); });

  checks->start();
  // The first check comes from start(); the daily task sleeps a day before its own first one,
  // which is why one check is counted once it is parked.
  async::detach(tasks.get_executor(), Checks::daily(checks));
  // Waits, up to some three seconds of real time, until the daily task sleeps on the clock.
  // Advancing before that would let it count its day from the later time, and the expected check
  // would not come.
  const auto parked = [&] {
    for (int i = 0; i < 3000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock->sleepers() == 1;
  };
  const auto started = [&](std::size_t count) {
    for (int i = 0; i < 3000 && checks->started() < count; ++i) std::this_thread::sleep_for(1ms);
    // started() counts a check when it begins; wait() lets it end, so the log and the requests can
    // be read afterwards. The count is then compared exactly, which also catches one check too
    // many.
    checks->wait();
    return checks->started() == count;
  };
  ASSERT_TRUE(parked());
  checks->wait();
  EXPECT_EQ(world.asked("/latest.json"), 1);

  // 86,399 s after the start, one second short of the day, when no second check may have begun.
  clock->advance(kDaily - 1s);
  ASSERT_TRUE(parked());
  EXPECT_EQ(checks->started(), 1u);
  clock->advance(1s);  // 86400 s after the start
  ASSERT_TRUE(started(2));
  ASSERT_TRUE(parked());
  EXPECT_EQ(world.asked("/latest.json"), 2);

  // A newer build comes out; the menu's item finds it and installs it.
  world.offer_update();
  checks->start();
  ASSERT_TRUE(started(3));
  EXPECT_EQ(files_in(world.bundle()), kNewBundle);

  // The check from the menu did not shift the daily one, which still falls two whole days after
  // the start.
  clock->advance(kDaily);  // 172800 s after the start
  ASSERT_TRUE(started(4));
  EXPECT_EQ(world.asked("/latest.json"), 4);
  // The settings still say 1.0.0, yet the fourth check does not fetch 1.1.0 again: it compares
  // with the version installed by the third.
  EXPECT_EQ(world.asked("/archive.tar.gz"), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kNewest, kNewest, kInstalling, kNewest}));

  // True because no check is running any more.
  EXPECT_TRUE(checks->stop(1s));
  checks->start();  // nothing starts once stopped
  EXPECT_EQ(checks->started(), 4u);
  busy.reset();
  // Ends run() even if a task is still waiting; the thread must be joined before `tasks` goes out
  // of scope.
  tasks.stop();
  runtime.join();
}

// Stopping the checks ends a download at once, and the bundle stays.
TEST(UpdateChecks, StoppingEndsADownload) {
  UpdateWorld world;
  world.offer_update();
  // The manifest and signature are good, so the check gets as far as the download and hangs there.
  world.route("/archive.tar.gz", {.stall = true});
  LogLines log;
  Checks checks(world.settings(), std::make_shared<async::TestClock>());
  checks.start();
  // Stopping earlier could end the check before its download, and a different line would be
  // logged.
  for (int i = 0; i < 3000 && world.asked("/archive.tar.gz") == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(world.asked("/archive.tar.gz"), 1);
  const auto before = std::chrono::steady_clock::now();
  // Nobody advances the test clock, so the bound of 1 s cannot run out on it: true means the check
  // itself has ended.
  EXPECT_TRUE(checks.stop(1s));
  // 5 s is also the fixture's stall limit. Ending sooner shows that the stop broke off the
  // exchange, as the logged reason confirms.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], kNotInstalled + "the archive could not be fetched: the exchange was stopped before it ended");
  EXPECT_EQ(files_in(world.bundle()), kOldBundle);
}

// An install past its download no longer looks at the stop flag: stopping
// waits for it only up to its bound, and the install, left alone, finishes.
TEST(UpdateChecks, StoppingWaitsForAnInstallOnlyUpToItsBound) {
  UpdateWorld world;
  world.offer_update();
  LogLines log;
  auto settings = world.settings();
  // `swapping` tells the test that the install has reached the swap; `go_on` keeps it there until
  // the test opens it.
  auto swapping = std::make_shared<std::latch>(1);
  auto go_on = std::make_shared<std::latch>(1);
  // The latches are captured as shared pointers because the install outlives the Checks object.
  // The real swap is copied into the capture before the new function takes its place.
  settings.swap = [swapping, go_on, swap = settings.swap](const fs::path& staged, const fs::path& running) {
    swapping->count_down();
    go_on->wait();
    return swap(staged, running);
  };
  auto clock = std::make_shared<async::TestClock>();
  // Held by pointer so that it can be destroyed further down while the install is still running.
  auto checks = std::make_unique<Checks>(settings, clock);
  checks->start();
  // From here the download, the signature and the unpacking are behind the install.
  swapping->wait();
  // stop() blocks on the test clock, which this thread has to advance, so it runs on another.
  auto stopping = std::async(std::launch::async, [&] { return checks->stop(5s); });
  // Whatever fails, the install goes on before the stop is waited for again.
  const std::unique_ptr<std::latch, void (*)(std::latch*)> let_go(go_on.get(), [](std::latch* l) {
    // The pointer serves as a guard and deletes nothing, since `go_on` owns the latch. It is
    // declared after `stopping` and so runs first on leaving the test; the future's destructor
    // waits for stop() to return.
    if (!l->try_wait()) l->count_down();
  });
  // Waits up to ten real seconds for stop() to be waiting on the clock; only then does advancing
  // it by the full bound end the wait.
  ASSERT_TRUE(clock->next_wait(std::stop_token{}, 1, 10s)) << "the stop waits on the clock";
  clock->advance(5s);
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "the stop did not keep its bound";
  EXPECT_FALSE(stopping.get()) << "the install still runs";
  // Destroys the checks with the install still held in its swap, so what follows shows that the
  // install does not need them.
  checks.reset();
  go_on->count_down();
  // No thread is left to join, so the bundle is looked at every millisecond, for about ten seconds
  // at most.
  for (int i = 0; i < 10'000 && files_in(world.bundle()) != kNewBundle; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(files_in(world.bundle()), kNewBundle);
}

}  // namespace updates_test
}  // namespace corvane::app::updates
