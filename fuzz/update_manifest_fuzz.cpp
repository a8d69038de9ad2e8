// Fuzz target: the update manifest as the update check reads it, against a
// running version and a target, and versions read and weighed. The first
// byte's low bit picks the target and its other bits where the rest splits
// into the running version's text and the manifest's. Reading a version is
// total: a text reads as its numbers or as none, the same each time, and the
// numbers written with dots read back as the same version; versions are
// ordered as their numbers padded with zeros. A manifest is read the same
// way twice; an update it offers has a version that reads and is newer than
// the running one, and anything else is none or an error sentence of the
// check's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/app/update_manifest.hpp"
#include "round_trip.hpp"

namespace {

namespace updates = corvane::app::updates;
using corvane::fuzz::report;

std::string written(const updates::Version& version) {
  std::string text;
  for (const auto number : version.numbers) text += (text.empty() ? "" : ".") + std::to_string(number);
  return text;
}

// The model of the order: the numbers padded with zeros to the same length,
// compared in turn.
std::strong_ordering model(std::vector<std::uint64_t> a, std::vector<std::uint64_t> b) {
  const std::size_t count = std::max(a.size(), b.size());
  a.resize(count, 0);
  b.resize(count, 0);
  return a <=> b;
}

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

// A version's text: reads the same twice, and back from its numbers.
std::optional<updates::Version> read_version(std::string_view text) {
  const auto version = updates::Version::read(text);
  const auto again = updates::Version::read(text);
  if (version.has_value() != again.has_value() || (version && version->numbers != again->numbers)) {
    report("update_manifest", "a version is read otherwise the second time", text, "", "");
  }
  if (!version) return version;
  if (version->numbers.empty() || version->numbers.size() > 16) {
    report("update_manifest", "a version of no numbers or too many", text, written(*version), "");
  }
  const auto back = updates::Version::read(written(*version));
  if (!back || back->numbers != version->numbers) {
    report("update_manifest", "a version's numbers do not read back", text, written(*version), "");
  }
  return version;
}

void weigh(const updates::Version& a, const updates::Version& b, std::string_view text) {
  const auto order = a <=> b;
  if (order != model(a.numbers, b.numbers)) report("update_manifest", "versions weighed against their numbers", text, written(a), written(b));
  if ((b <=> a) != reversed(order)) report("update_manifest", "versions weighed otherwise either way round", text, written(a), written(b));
  if ((a == b) != (order == 0)) report("update_manifest", "equal versions that are not the same", text, written(a), written(b));
}

bool the_checks_own(const std::string& error, const std::string& target) {
  return error.starts_with("the update manifest does not read: ") ||
         error == "the update manifest's version is not numbers parted by dots" ||
         error == "the update manifest offers no archive for " + target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string target = (data[0] & 1) ? "linux-aarch64" : "linux-x86_64";
  const std::size_t split = std::min<std::size_t>(data[0] >> 1, rest.size());
  const std::string_view running_text = rest.substr(0, split);
  const std::string_view manifest = rest.substr(split);

  const auto running = read_version(running_text).value_or(updates::Version{{0}});
  const auto whole = read_version(rest);
  weigh(running, running, running_text);
  if (whole) weigh(running, *whole, rest);

  const auto offered = updates::read_manifest(manifest, target, running);
  const auto again = updates::read_manifest(manifest, target, running);
  if (offered != again) report("update_manifest", "a manifest is read otherwise the second time", manifest, "", "");
  if (!offered) {
    if (!the_checks_own(offered.error(), target)) {
      report("update_manifest", "an error of no sentence of the check's", manifest, offered.error(), "");
    }
    return 0;
  }
  if (!*offered) return 0;
  const auto version = read_version((*offered)->version);
  if (!version) report("update_manifest", "an update offered whose version does not read", manifest, (*offered)->version, "");
  weigh(*version, running, manifest);
  if (!(*version > running)) {
    report("update_manifest", "an update offered that is not newer", manifest, (*offered)->version, written(running));
  }
  if (whole) weigh(*version, *whole, rest);
  return 0;
}
