// Fuzz target: a setup link as the system hands it to the desktop program, judged against a
// configured cloud address. The first byte says whether a cloud address is configured, and
// where the rest splits into it and the link. A link that is taken names an attempt id, and
// the link written back from that id alone is taken with the same id; a link that is refused
// is refused with one of the three sentences, and the same link is judged the same again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/launch.hpp"
#include "corvane/json/utf8.hpp"
#include "round_trip.hpp"

namespace {

namespace launch = corvane::app::launch;
using corvane::fuzz::report;

bool refused_with_its_sentence(const launch::LinkRefused& refused) {
  const std::string said = refused.what();
  switch (refused.kind) {
    case launch::LinkRefused::Kind::not_a_link: return said == "that is not a link Corvane opens";
    case launch::LinkRefused::Kind::no_setup: return said == "that setup link names no setup";
    case launch::LinkRefused::Kind::other_cloud:
      return said.starts_with("that setup link was made for ") && refused.origin != refused.cloud &&
             !refused.origin.ends_with('/') && !refused.cloud.ends_with('/') &&
             corvane::json::is_valid_utf8(refused.origin);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string> cloud;
  std::string_view link = rest;
  if (data[0] & 1) {
    const std::size_t split = std::min<std::size_t>(data[0] >> 1, rest.size());
    cloud = std::string(rest.substr(0, split));
    link = rest.substr(split);
  }
  const auto read = launch::read(link, cloud);
  if (!(launch::read(link, cloud) == read)) report("setup_link", "a link is judged otherwise the second time", link, "", "");
  if (read) {
    if (!launch::is_attempt(*read)) report("setup_link", "a taken link names no attempt id", link, *read, "");
    const auto again = launch::read("corvane://setup?attempt=" + *read, cloud);
    if (!again || *again != *read) report("setup_link", "the link of the attempt alone is not taken", link, *read, "");
  } else if (!refused_with_its_sentence(read.error())) {
    report("setup_link", "a refusal does not say why", link, read.error().what(), "");
  }
  return 0;
}
