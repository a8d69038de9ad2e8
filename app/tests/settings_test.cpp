/*
 * Checks that settings::first_run answers true until the marker file app-defaults stands in the
 * data directory, and that it keeps answering true, logging a warning each time, when that marker
 * cannot be written.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "corvane/app/settings.hpp"
#include "support.hpp"

namespace corvane::app {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FirstRun, TheMarkerMakesOnlyTheFirstStartAFirstRun) {
  testing::ScratchDir dir;
  // None of these folders exists yet, so the first call must create the whole path before it can
  // write the marker.
  const auto data = dir.path() / "not" / "yet" / "there";
  EXPECT_TRUE(settings::first_run(data));
  EXPECT_EQ(read(data / "app-defaults"), "the app has applied its defaults on this machine\n");
  EXPECT_FALSE(settings::first_run(data));
  EXPECT_FALSE(settings::first_run(data));

  // Its presence alone counts, whatever it holds.
  std::ofstream(data / "app-defaults", std::ios::trunc) << "";
  EXPECT_FALSE(settings::first_run(data));
}

TEST(FirstRun, AMarkerThatCannotBeWrittenMakesEveryStartAFirstRun) {
  testing::ScratchDir dir;
  testing::CapturedLog log;
  const auto blocked = dir.path() / "a-file";
  // A regular file stands where a parent folder is needed, so no directory can be made beneath it
  // and the marker fails on both starts.
  std::ofstream(blocked) << "in the way";
  for (int start = 0; start < 2; ++start) EXPECT_TRUE(settings::first_run(blocked / "data")) << start;
  const auto text = log.text();
  const auto first = text.find("warning could not mark the first run err=");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("warning could not mark the first run err=", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::app
