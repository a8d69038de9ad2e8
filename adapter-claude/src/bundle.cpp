/*
 * Writes a small plugin bundle (a manifest and one skill text) into a folder, reports on it, and
 * takes it away again without destroying files a person has changed. write_bundle returns a path
 * and digest for each file; when these come back inside a registration record, copy_at compares
 * them with the disk to tell an untouched copy from an edited one. write_bundle replaces files
 * without looking for edits, so plan_bundle is where a caller learns, beforehand, whether the
 * folder may be written and which copies were changed. Directory checks go through lstat, so a
 * link in the place of a folder is not entered.
 */
#include "corvane/adapter_claude/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvane/file/content_hash.hpp"
#include "corvane/file/read.hpp"
#include "corvane/file/replace.hpp"
#include "corvane/file/unicode_text.hpp"

namespace corvane::adapter_claude::bundle {

namespace fs = std::filesystem;
using protocol::AdapterError;

namespace {

// The exact bytes matter, down to the final line break: they are written, hashed and compared
// whole. After a change here, an unrecorded folder holding the former text no longer matches in
// plan_bundle, while a recorded one is still judged by its recorded digest.
constexpr std::string_view kManifest = R"({
  "name": "corvane",
  "description": "The workspace's own skills."
}
)";

// The skill's text: front matter that names it, then the workflow.
constexpr std::string_view kSkill = R"skill(---
name: build-component
description: Build a component for the workspace — a durable, interactive card the canvas renders natively — from a description or a sketch, and place one instance of it
argument-hint: what it should do
---

The person asked, from the workspace's composer, for a component to be added. Build it with the workspace's own tools and place one instance of it, so that they can look at it. This file is the workflow; the tools' own descriptions are the vocabulary, and they win on any detail. This file is replaced whenever the workspace is connected again, so conventions belong in your instructions, not here.

## Read before you write

1. What came with the ask: the words after the command, and whatever was referenced with it — a card whose content the component should present, a sketch, a component it should resemble. Read each referenced object in full with `workspace_read`, by its identifier.
2. The house style: read the workspace's existing component templates with `workspace_read` and match their primitives, prop names, use of colour and density. The first component in a workspace sets the style; every later one follows it.
3. The person's conventions: what your instructions (the project's or your own) say about components, the canvas or the workspace wins over this file and over the house style.

## Build

Make one template with `workspace_create_component`. Declare every prop the person should be able to change in the `Props` type, with `Int`, `Text` and `Color` bounds where they apply, and give an `example` that shows the component as it will be used. Keep it small: one thing per component. The sandbox has no network, no clock and no randomness, so a render depends on its props and its synced state alone.

## Place

Place exactly one instance with `workspace_place_component`, with the example's props or those the ask implies: beside what the ask referenced when that is on the canvas, and with the position left out otherwise. Do not mark it `temporary` (a template leaves with the last temporary card that used it), and do not move the template to global: that is the person's act, in their library.

## Then

Say in one sentence what was built and what its props are, and stop. When the person answers, ship the change with `workspace_update_component`, with an `upgrade` step whenever the props or the synced state change shape.

## With nothing after the command

Ask one question — what the component should show or do — and build nothing until it is answered.
)skill";

// Paths are relative to the bundle folder. Writing, planning, the status line and removal without
// recorded files all loop over this table, so a new entry reaches them together; the array size
// here and in bundle_files must change with it.
constexpr std::array<BundleFile, 2> kFiles{{
    {".claude-plugin/plugin.json", kManifest},
    {"skills/build-component/SKILL.md", kSkill},
}};

// Records store this form of a path, and plan_bundle looks a file up by the same form, so both
// sides must keep using one conversion.
std::string displayed(const fs::path& path) { return file::unicode_text::lossy_utf8(path.native()); }

// lstat looks at the entry itself, so a link to a folder gives false, as does a path that does not
// exist.
bool is_real_directory(const fs::path& path) {
  struct stat about {};
  return ::lstat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode);
}

// The longest file of the bundle read: far longer than any it writes, so
// that a longer one is known for an edited copy without being held.
constexpr std::uint64_t kLongestFile = 1 << 20;

// The content of a regular file at `path` of at most `kLongestFile` bytes,
// read without following a link there; none when it cannot be read, and
// EFBIG when it is longer.
std::expected<std::optional<std::string>, std::error_code> read_bounded(const fs::path& path) {
  return file::read_regular_file(path, kLongestFile, false);
}

// The same, none for whatever cannot be read.
std::optional<std::string> content_of(const fs::path& path) {
  auto content = read_bounded(path);
  // A file over the limit also ends up as none here, unlike in copy_at, which has to tell that
  // case apart.
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The bundle's file at `path` beside the digest of what was written there.
enum class Copy {
  none,        // no regular file stands there (a link is not followed), or it cannot be read
  as_written,  // it holds what was written
  edited,      // it holds something else, or more than any file the bundle writes
};

Copy copy_at(const fs::path& path, std::string_view sha256) {
  auto content = read_bounded(path);
  // Too long is decided before any hashing: no file of the bundle reaches the limit, so the copy
  // must have been changed. Every other read error counts as no copy at all.
  if (!content) return content.error() == std::errc::file_too_large ? Copy::edited : Copy::none;
  if (!*content) return Copy::none;
  return digest(**content) == sha256 ? Copy::as_written : Copy::edited;
}

// Comparing by component puts "a/b" before "a-b", because "a" sorts before "a-b"; comparing the
// whole strings would reverse them, as '-' sorts before '/'.
bool less_by_component(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// Collects everything that is not a real folder, links and special files included, as paths
// relative to the starting folder. `relative` grows by one name per level while `directory` stays
// the path to open. A folder that cannot be opened adds nothing.
void walk(const fs::path& directory, const fs::path& relative, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (ec) return;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const fs::path name = entries->path().filename();
    if (is_real_directory(entries->path())) {
      walk(entries->path(), relative / name, found);
    } else {
      found.push_back(relative / name);
    }
  }
}

// The recorded files that lie under the bundle folder.
std::vector<settings::WrittenFile> recorded_under(const std::optional<settings::Registration>& record,
                                                  const fs::path& bundle_dir) {
  std::vector<settings::WrittenFile> files;
  if (!record) return files;
  for (const settings::WrittenFile& written : record->files) {
    // lies_under also consults the disk, so a recorded file is dropped when a folder on its way
    // has gone or has become a link.
    if (lies_under(fs::path(written.path), bundle_dir)) files.push_back(written);
  }
  return files;
}

// Makes the folders from `bundle_dir` down to `folder`, refusing a link or
// a file on the way.
std::expected<void, AdapterError> make_folders(const fs::path& bundle_dir, const fs::path& folder) {
  std::error_code ec;
  // This call is content with a link to a folder already standing at the path, which is why the
  // lstat check has to follow it.
  fs::create_directories(bundle_dir, ec);
  if (ec) return std::unexpected(AdapterError::Io{ec, bundle_dir});
  if (!is_real_directory(bundle_dir)) {
    return std::unexpected(AdapterError::Other{displayed(bundle_dir) + " is not a folder of ours; refusing to touch it"});
  }
  fs::path at = bundle_dir;
  // For the folder skills/build-component the loop makes "skills" and then
  // "skills/build-component", checking each level before going below it. A folder equal to
  // bundle_dir yields the single part ".", which is skipped.
  for (const fs::path& part : folder.lexically_relative(bundle_dir)) {
    if (part == ".") continue;
    at /= part;
    if (::mkdir(at.c_str(), 0777) == 0) continue;
    // EEXIST only says that something has the name, perhaps a file or a link, so the entry is
    // looked at before it is accepted as a folder.
    if (errno != EEXIST) return std::unexpected(AdapterError::Io{std::error_code(errno, std::generic_category()), at});
    if (!is_real_directory(at)) {
      return std::unexpected(
          AdapterError::Other{displayed(at) + " is not a folder of ours; refusing to touch it"});
    }
  }
  return {};
}

}  // namespace

std::string display_name() { return std::string(bundle_name) + ":" + std::string(skill_name); }

const std::array<BundleFile, 2>& bundle_files() { return kFiles; }

// Records and later checks must share one hash: with another function here, each file recorded
// earlier would look edited.
std::string digest(std::string_view bytes) { return file::hash(bytes); }

// The sort makes the result independent of the order in which the system lists entries. A missing
// folder gives an empty list.
std::vector<fs::path> files_under(const fs::path& directory) {
  std::vector<fs::path> found;
  walk(directory, fs::path(), found);
  std::ranges::sort(found, less_by_component);
  return found;
}

// Tests the path as text first and then on disk: each folder between `directory` and the file must
// be a real one. For root /h/b and path /h/b/skills/x/SKILL.md, the components part at "skills",
// and /h/b/skills and /h/b/skills/x are checked. The last component is not looked up, so the file
// itself may be missing or a link.
bool lies_under(const fs::path& path, const fs::path& directory) {
  // Normalising first folds ".." away, so /h/b/../c/f is compared as /h/c/f and does not pass for
  // something under /h/b.
  const fs::path file = path.lexically_normal();
  const fs::path root = directory.lexically_normal();
  if (!is_real_directory(root)) return false;
  const auto [in_root, in_file] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  // A root written with a trailing slash ends in an empty component that matches nothing in the
  // file's path; it is forgiven only in the last position.
  if (in_root != root.end() && !(std::next(in_root) == root.end() && in_root->empty())) return false;
  if (in_file == file.end()) return false;
  fs::path at = root;
  // Stops before the last component, which names the file and not a folder to pass through.
  for (auto part = in_file; std::next(part) != file.end(); ++part) {
    if (part->empty() || *part == "..") return false;
    at /= *part;
    if (!is_real_directory(at)) return false;
  }
  // A path that ends in a slash has an empty file name, so it is refused as naming no file.
  const fs::path last = file.filename();
  return !last.empty() && last != ".." && last != ".";
}

// Changes nothing on disk. `ours` answers whether the folder may be written at all, and `edited`
// lists recorded files whose content no longer matches their digest.
Plan plan_bundle(const std::optional<settings::Registration>& record, const settings::Paths& paths) {
  Plan plan;
  // The bundle folder itself a link, or no folder: never ours to write in.
  struct stat about {};
  // A bundle folder that does not exist makes lstat fail, passes this test, and then simply lists
  // no files.
  if (::lstat(paths.bundle_dir.c_str(), &about) == 0 && !S_ISDIR(about.st_mode)) {
    plan.ours = false;
    return plan;
  }
  const std::vector<fs::path> listed = files_under(paths.bundle_dir);
  const std::vector<settings::WrittenFile> recorded = recorded_under(record, paths.bundle_dir);
  // Files without any record are accepted only if each one sits at a bundled path with exactly the
  // bundled text, so a single stray file is enough to refuse the folder. Once there are recorded
  // files under the folder, this test is skipped.
  if (!listed.empty() && recorded.empty()) {
    plan.ours = std::ranges::all_of(listed, [&](const fs::path& relative) {
      const auto bundled = std::ranges::find(kFiles, relative, [](const BundleFile& f) { return fs::path(f.path); });
      if (bundled == kFiles.end()) return false;
      // An unreadable file gives an empty optional, which is unequal to any text and so counts as
      // foreign.
      return content_of(paths.bundle_dir / relative) == bundled->content;
    });
  }
  for (const BundleFile& bundled : kFiles) {
    const fs::path path = paths.bundle_dir / bundled.path;
    const auto written = std::ranges::find(recorded, displayed(path), &settings::WrittenFile::path);
    if (written == recorded.end()) continue;
    // A recorded file that has disappeared is Copy::none and is not listed: there is no edit to
    // lose.
    if (copy_at(path, written->sha256) == Copy::edited) plan.edited.push_back(path);
  }
  return plan;
}

// Replaces whatever stands at each bundled path, edited or not, and stops at the first failure.
// The records returned are what later calls need to recognise these files.
std::expected<std::vector<settings::WrittenFile>, AdapterError> write_bundle(const fs::path& bundle_dir) {
  std::vector<settings::WrittenFile> written;
  for (const BundleFile& bundled : kFiles) {
    const fs::path path = bundle_dir / bundled.path;
    if (auto made = make_folders(bundle_dir, path.parent_path()); !made) return std::unexpected(made.error());
    if (auto replaced = file::replace_keeping_mode(path, bundled.content); !replaced) {
      return std::unexpected(AdapterError::Io{replaced.error().code, replaced.error().failed});
    }
    // The digest comes from the text meant to be written, not from reading the file back, so any
    // later difference on disk shows as an edit.
    written.push_back({displayed(path), digest(bundled.content)});
  }
  return written;
}

std::expected<void, AdapterError> remove_bundle(const std::optional<settings::Registration>& record,
                                                const settings::Paths& paths, settings::Removal& removal) {
  std::vector<settings::WrittenFile> files;
  // Recorded digests are preferred because they describe what was really written, even if the
  // bundled text has changed since. If the record has files but none lie under the bundle folder,
  // the list stays empty and the built-in one is not used instead.
  if (record && !record->files.empty()) {
    files = recorded_under(record, paths.bundle_dir);
  } else {
    for (const BundleFile& bundled : kFiles) {
      files.push_back({displayed(paths.bundle_dir / bundled.path), digest(bundled.content)});
    }
  }
  bool deleted = false;
  for (const settings::WrittenFile& written : files) {
    const fs::path path(written.path);
    // The built-in list has not been through this check yet, and it keeps unlink from reaching
    // through a linked folder.
    if (!lies_under(path, paths.bundle_dir)) continue;
    const Copy now = copy_at(path, written.sha256);
    // A file already gone is passed over, so a second removal still succeeds.
    if (now == Copy::none) continue;
    if (now == Copy::edited) {
      removal.notes.push_back("left an edited copy: " + written.path);
      continue;
    }
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(AdapterError::Io{std::error_code(errno, std::generic_category()), path});
    }
    deleted = true;
  }
  // One entry stands for the whole skill, however many of its files were deleted.
  if (deleted) removal.removed.push_back("skill " + display_name());
  // Must follow the deletions, since rmdir takes only empty folders. For the same reason an edited
  // copy that was left keeps its own folder and those above it.
  prune_empty(paths.bundle_dir);
  ::rmdir(paths.skills_dir.c_str());
  return {};
}

std::string skill_line(const std::optional<settings::Registration>& record, const settings::Paths& paths) {
  // One missing file is enough to report the skill as missing. This test follows links, whereas
  // the digest check below does not.
  const bool registered = std::ranges::all_of(kFiles, [&](const BundleFile& bundled) {
    std::error_code ec;
    return fs::is_regular_file(paths.bundle_dir / bundled.path, ec);
  });
  bool edited = false;
  // Without a record there is no digest to compare with, so the line then never says that a file
  // was edited.
  if (registered && record) {
    edited = std::ranges::any_of(recorded_under(record, paths.bundle_dir), [](const settings::WrittenFile& written) {
      return copy_at(fs::path(written.path), written.sha256) == Copy::edited;
    });
  }
  return std::string(registered ? "registered:" : "missing:  ") + " skill " + display_name() + " in " +
         displayed(paths.bundle_dir) + (edited ? " (edited since connect)" : "");
}

// Removes the folder and all folders below it that are empty or become so; links are neither
// entered nor removed.
void prune_empty(const fs::path& directory) {
  if (!is_real_directory(directory)) return;
  std::vector<fs::path> inner;
  std::error_code ec;
  fs::directory_iterator entries(directory, ec);
  if (!ec) {
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
      if (ec) break;
      if (is_real_directory(entries->path())) inner.push_back(entries->path());
    }
  }
  // Inner folders go first, so that a parent holding nothing else is empty by its own turn. They
  // were gathered beforehand so that nothing is removed while the listing is still being read.
  for (const fs::path& folder : inner) prune_empty(folder);
  ::rmdir(directory.c_str());
}

}  // namespace corvane::adapter_claude::bundle
