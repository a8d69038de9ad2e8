/*
 * Checks which media type and language a path is given, judged from its name alone, since none of
 * these files has to exist.
 */
#include "corvane/file/media.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::file {
namespace {

struct MediaCase {
  std::string path;
  Media media;
};

Media code(const char* language) { return Media{MediaType::code, std::string(language)}; }
// Comparing two `Media` covers the language too, so markdown reported with a language would fail.
const Media kMarkdown{MediaType::markdown, std::nullopt};
const Media kPlainCode{MediaType::code, std::nullopt};

TEST(Media, ChosenByExtension) {
  // Only the last extension of the last component counts, in either case of letters: "a.tar.gz" is
  // judged by "gz", and the ".md" of a folder is ignored. A leading dot starts no extension, so
  // ".md" is plain code while ".config.json" is json. A trailing slash changes nothing.
  const std::vector<MediaCase> cases = {
      {"notes/README.MD", kMarkdown},
      {"guide.markdown", kMarkdown},
      {"src/App.KT", code("kotlin")},
      {"main.cpp", code("cpp")},
      {"lib.h", code("c")},
      {"view.tsx", code("tsx")},
      {"config.yml", code("yaml")},
      {"run.PS1", code("powershell")},
      {"build.makefile", code("makefile")},
      {"app.Dockerfile", code("dockerfile")},
      {"dir.md/script.sh", code("shell")},
      {"a.tar.gz", kPlainCode},
      {".bashrc", kPlainCode},
      {".md", kPlainCode},
      {"src/.rs", kPlainCode},
      {"dir/.env", kPlainCode},
      {".config.json", code("json")},
      {"Makefile", kPlainCode},
      {"Dockerfile", kPlainCode},
      {"trailing.", kPlainCode},
      {"", kPlainCode},
      {"docs/notes.md/", kMarkdown},
      {"weird.\xff\xfe", kPlainCode},
      {"\xff\xfe.rs", code("rust")},
  };
  for (const MediaCase& c : cases) {
    EXPECT_EQ(media_for(c.path), c.media) << c.path;
  }
}

}  // namespace
}  // namespace corvane::file
