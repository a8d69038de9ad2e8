/*
 * Decides from an update manifest's text whether it offers something newer than the running
 * version. The JSON is read into a manifest, its version is parsed and compared, and only for a
 * newer one is the archive chosen for the target. The result is an update, nothing when the offer
 * is not newer, or an error text when the manifest cannot be used.
 */
#include "corvane/app/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "corvane/json/json.hpp"

namespace corvane::app::updates {

namespace {

// The manifest's forms: the version as `version` or `name`; the archive in
// `platforms` under this computer's target, or at the top level.
struct OfferedArchive {
  std::string url;
  std::string signature;
};
struct Manifest {
  std::string version;
  // The entries stay raw JSON until one is picked, so an entry for another target need not have
  // the archive's form.
  std::optional<std::map<std::string, json::Value>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace corvane::app::updates

namespace corvane::json {
template <>
struct Record<app::updates::OfferedArchive> {
  using T = app::updates::OfferedArchive;
  static constexpr std::string_view name = "OfferedArchive";
  static constexpr auto members = Table{required("url", &T::url), required("signature", &T::signature)};
};
template <>
struct Record<app::updates::Manifest> {
  using T = app::updates::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members =
      Table{required("version", &T::version).alias("name"), optional("platforms", &T::platforms),
            optional("url", &T::url), optional("signature", &T::signature)};
};
}  // namespace corvane::json

namespace corvane::app::updates {

// Takes one number per round, then a dot or the end: `v1.20.3` gives 1, 20, 3. Empty text, a
// trailing dot as in `1.`, and suffixes such as `1.2-beta` give nothing.
std::optional<Version> Version::read(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version version;
  while (true) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Also refuses a number too large for 64 bits, and a sign or a space, which from_chars does
    // not skip.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    version.numbers.push_back(number);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) return version;
    // Sixteen numbers are accepted; a dot after the sixteenth is refused.
    if (!text.starts_with('.') || version.numbers.size() == 16) return std::nullopt;
    text.remove_prefix(1);
  }
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  const std::size_t count = std::max(a.numbers.size(), b.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A missing number counts as zero, so 1.2 equals 1.2.0, and 1.10 is above 1.9 because numbers
    // are compared, not text.
    const std::uint64_t left = i < a.numbers.size() ? a.numbers[i] : 0;
    const std::uint64_t right = i < b.numbers.size() ? b.numbers[i] : 0;
    if (left != right) return left <=> right;
  }
  return std::strong_ordering::equal;
}

std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text, const std::string& target,
                                                                const Version& running) {
  auto manifest = json::from_text<Manifest>(text);
  if (!manifest) return std::unexpected("the update manifest does not read: " + manifest.error().message);
  const auto offered = Version::read(manifest->version);
  if (!offered) return std::unexpected("the update manifest's version is not numbers parted by dots");
  // Comes before the archive is looked for, so a manifest that is not newer is no error even if it
  // lacks this target.
  if (*offered <= running) return std::nullopt;

  std::optional<OfferedArchive> archive;
  // Once `platforms` is present it alone decides: a missing target is an error, even with an
  // archive at the top level.
  if (manifest->platforms) {
    const auto entry = manifest->platforms->find(target);
    if (entry == manifest->platforms->end()) {
      return std::unexpected("the update manifest offers no archive for " + target);
    }
    auto read = json::from_value<OfferedArchive>(entry->second);
    if (!read) return std::unexpected("the update manifest does not read: " + read.error().message);
    archive = std::move(*read);
  } else if (manifest->url && manifest->signature) {
    archive = OfferedArchive{*manifest->url, *manifest->signature};
  } else {
    return std::unexpected("the update manifest offers no archive for " + target);
  }
  // The version is passed on as the manifest wrote it, with a leading `v` if it had one.
  return Update{std::move(manifest->version), std::move(archive->url), std::move(archive->signature)};
}

}  // namespace corvane::app::updates
