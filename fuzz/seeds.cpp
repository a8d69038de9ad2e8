// Writes the fuzz targets' seed corpora from the tests' generators:
//   corvane_fuzz_seeds DIR   writes DIR/reducer/seed-N and DIR/markdown/seed-N
// The reducer's seeds are the choices of seeded sequences like the property
// tests', recorded as the bytes that replay them; the markdown seeds are the
// rich-text tests' generated markdown and the markdown written from their
// generated documents. The same seeds give the same files on every run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/richtext/serialize.hpp"
#include "generator.hpp"
#include "reducer_sequence.hpp"
#include "richtext/tests/generator.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir(argv[1]);
  fs::create_directories(dir / "reducer");
  fs::create_directories(dir / "markdown");

  using corvane::reducer::generator::RecordedChoices;
  using corvane::reducer::generator::SeededChoices;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SeededChoices seeded(seed);
    RecordedChoices recorded(seeded);
    const std::string finding = corvane::fuzz::run_sequence(recorded, [] { return false; });
    if (!finding.empty()) std::fprintf(stderr, "seed %u already shows: %s\n", seed, finding.c_str());
    const std::vector<std::uint8_t>& bytes = recorded.bytes();
    write(dir / "reducer" / ("seed-" + std::to_string(seed)),
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  namespace rt = corvane::richtext;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    write(dir / "markdown" / ("seed-md-" + std::to_string(seed)), rt::testing::awkward_markdown(seed));
  }
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    write(dir / "markdown" / ("seed-doc-" + std::to_string(seed)),
          rt::serialize::to_markdown(rt::testing::canonical_document(seed)));
    write(dir / "markdown" / ("seed-awkward-" + std::to_string(seed)),
          rt::serialize::to_markdown(rt::testing::awkward_document(seed)));
  }
  return 0;
}
