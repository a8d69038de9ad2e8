// The update manifest as the update check reads it: the version it offers,
// weighed against the running one as numbers, and the archive it offers
// this computer. Pure functions over plain values; safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app::updates {

// A version as numbers; missing trailing numbers count as 0, so "1.2" and
// "1.2.0" are the same version.
struct Version {
  std::vector<std::uint64_t> numbers;

  // Numbers parted by dots ("1.4.0"), an optional "v" before them, at most
  // 16 numbers each of at most 64 bits; none for any other text.
  static std::optional<Version> read(std::string_view text);
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// A newer build the manifest offers.
struct Update {
  std::string version;
  std::string url;
  // The base64 text of its signature file.
  std::string signature;
  friend bool operator==(const Update&, const Update&) = default;
};

// Reads the manifest's text: the version as `version` or `name`, the archive
// (`url`, `signature`) in `platforms` under `target` or, without
// `platforms`, at the top level. An update when the version offered is newer
// than `running`, none when it is not, or an error sentence (a manifest that
// does not read, a version that is not numbers, no archive for `target`).
std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text, const std::string& target,
                                                                const Version& running);

}  // namespace corvane::app::updates
