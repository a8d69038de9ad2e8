/*
 * Checks the sample files as written to disk and as text in memory. The writing tests give
 * write_sample_files a fresh Scratch directory and compare the bytes read back with the texts and
 * picture it should have written. The others resolve headings in those texts and compare a card's
 * hash with its section's.
 */
#include "corvane/host/sample_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "corvane/file/section.hpp"
#include "corvane/host_core/first_run.hpp"

namespace corvane::host::sample_folder {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("corvane-sample-folder-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads in binary so that no line ending is translated. A file that cannot be opened gives an
// empty string, not an error.
std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SampleFolder, SampleFilesAreWrittenWhole) {
  Scratch scratch;
  ASSERT_TRUE(write_sample_files(scratch.path()));
  EXPECT_EQ(bytes_of(scratch.path() / "recipe.md"), recipe_text());
  EXPECT_EQ(bytes_of(scratch.path() / "diary.md"), diary_text());
  EXPECT_EQ(bytes_of(scratch.path() / "sunday-loaf.jpg"), host_core::first_run::loaf_jpeg());
  // Written again over what is there: the same files.
  std::ofstream(scratch.path() / "diary.md") << "changed";
  ASSERT_TRUE(write_sample_files(scratch.path()));
  EXPECT_EQ(bytes_of(scratch.path() / "diary.md"), diary_text());
}

TEST(SampleFolder, AFailedWriteEndsTheSampleFiles) {
  Scratch scratch;
  // The directory keeps diary.md from being opened as a file, so the write fails between the
  // recipe and the picture.
  fs::create_directories(scratch.path() / "diary.md");  // a directory where the diary goes
  const auto written = write_sample_files(scratch.path());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("diary.md"), std::string::npos) << written.error().message;
  EXPECT_EQ(bytes_of(scratch.path() / "recipe.md"), recipe_text()) << "the file written before stays";
  EXPECT_FALSE(fs::exists(scratch.path() / "sunday-loaf.jpg"));
}

TEST(SampleFolder, SamplesHaveTheirHeadings) {
  for (const char* heading : {"Sourdough", "Hydration", "Method"}) {
    EXPECT_TRUE(file::resolve(recipe_text(), heading)) << heading;
  }
  for (const char* heading : {"Diary", "Day 7", "Day 6", "Day 5"}) {
    EXPECT_TRUE(file::resolve(diary_text(), heading)) << heading;
  }
  // A missing "## Day 5" would give npos and pass here; the loop above is what catches a missing
  // heading.
  EXPECT_LT(diary_text().find("## Day 7"), diary_text().find("## Day 5")) << "newest first";
}

TEST(SampleFolder, TheRecipeCardShowsTheHydrationSection) {
  // Nothing is created at this path; the expected hashes come from recipe_text() in memory.
  const auto card = recipe_card("/data/Unorganised");
  ASSERT_TRUE(card) << card.error().message;
  EXPECT_EQ(card->path, "/data/Unorganised/recipe.md");
  EXPECT_EQ(card->anchor, "Hydration");
  EXPECT_EQ(card->hash, file::resolve(recipe_text(), "Hydration")->hash);
  EXPECT_NE(card->hash, file::resolve(recipe_text(), std::nullopt)->hash) << "the section, not the whole file";
  EXPECT_FALSE(card->machine.has_value());
}

}  // namespace
}  // namespace corvane::host::sample_folder
