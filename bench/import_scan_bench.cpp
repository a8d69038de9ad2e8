// The import scanner's speed over two corpora of ES modules, the first-run
// scene's whole module table and the scanner test's sources with the npm
// peers' own distributed modules, each beside es-module-lexer's over the same
// bytes, measured in the same run by node.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/host_core/import_scanner.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path peers = fs::path(CORVANE_SOURCE_DIR) / "host-core" / "tests" / "import_peers";
const fs::path module_table = fs::path(CORVANE_SOURCE_DIR) / "host-core" / "first_run" / "modules";

// Directory order is unspecified, which does not matter here: the bytes are summed and both
// scanners get the same list. A missing directory makes the iterator throw.
std::vector<std::string> table_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(module_table)) files.push_back(entry.path().string());
  return files;
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(peers / "sources")) files.push_back(entry.path().string());
  for (const char* shipped : {"node_modules/acorn/dist/acorn.mjs", "node_modules/es-module-lexer/dist/lexer.js",
                              "node_modules/es-module-lexer/dist/lexer.asm.js"}) {
    // The npm modules are there only once installed, so the corpus, and with it the byte count,
    // can differ between machines. Figures compare only within one run.
    if (fs::exists(peers / shipped)) files.push_back((peers / shipped).string());
  }
  return files;
}

// Gives one text per path, in the same order. A file that cannot be opened yields an empty string,
// not an error, and so adds no bytes.
std::vector<std::string> read(const std::vector<std::string>& files) {
  std::vector<std::string> texts;
  for (const auto& file : files) {
    // Binary mode keeps the bytes as they are on disk, so the sizes summed later are the file
    // sizes.
    std::ifstream in(file, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return texts;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  return bytes;
}

void BM_ImportScan(benchmark::State& state) {
  // The files are read before the timed loop, so disk time stays out of the figure.
  const auto texts = read(corpus_files());
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& text : texts) found += corvane::host_core::modules::requests(text).size();
    // Keeps the running count observable; otherwise the compiler could drop scans whose results
    // nobody uses.
    benchmark::DoNotOptimize(found);
  }
  // The library divides this total by the measured time, so it must cover every iteration, not one
  // pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}
BENCHMARK(BM_ImportScan)->Unit(benchmark::kMillisecond);

void BM_ImportScanModuleTable(benchmark::State& state) {
  const auto texts = read(table_files());
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& text : texts) found += corvane::host_core::modules::requests(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}
BENCHMARK(BM_ImportScanModuleTable)->Unit(benchmark::kMillisecond);

// MB/s of our scanner over `rounds` passes of the corpus.
double our_rate(const std::vector<std::string>& texts, int rounds) {
  std::size_t found = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& text : texts) found += corvane::host_core::modules::requests(text).size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  benchmark::DoNotOptimize(found);
  // Converting to double first keeps the product out of integer arithmetic. 2,000,000 bytes over
  // 50 rounds in 0.5 s gives 200 MB/s.
  return static_cast<double>(total_bytes(texts)) * rounds / took.count() / 1e6;
}

// es-module-lexer's MB/s over the same files, from node; negative when it
// could not be measured.
double peer_rate(const std::vector<std::string>& files, int rounds) {
  if (!fs::exists(peers / "node_modules" / "es-module-lexer")) return -1;
  std::string command = "/usr/bin/node '" + (peers / "scan.mjs").string() + "' --bench " + std::to_string(rounds);
  // Each path is quoted, so spaces in it do not split the argument.
  for (const auto& file : files) command += " '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double bytes = 0, seconds = 0;
  const int read = std::fscanf(pipe, "B %lf %lf", &bytes, &seconds);
  pclose(pipe);
  // Both numbers must have been read, and a zero time would divide by zero. The rate rests on the
  // seconds the script prints, not on how long the command ran here.
  return read == 2 && seconds > 0 ? bytes / seconds / 1e6 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const std::pair<const char*, std::vector<std::string>> corpora[] = {
      {"the first-run module table", table_files()},
      {"the scanner's test sources and peers", corpus_files()},
  };
  for (const auto& [name, files] : corpora) {
    const auto texts = read(files);
    // Aims at about 100 MB scanned, with at least 20 rounds: a 2 MB corpus gets 50, a 10 MB one
    // would get 10 and is raised to 20. The inner max avoids dividing by zero on an empty corpus.
    const int rounds = std::max<int>(20, static_cast<int>(100'000'000 / std::max<std::size_t>(1, total_bytes(texts))));
    our_rate(texts, 3);  // warm up
    const double ours = our_rate(texts, rounds);
    // Node gets the same files and round count as our scanner, so the two rates are comparable.
    const double theirs = peer_rate(files, rounds);
    std::printf("import scan over %s (%zu files, %.1f KB): corvane %.1f MB/s, es-module-lexer ", name, texts.size(),
                static_cast<double>(total_bytes(texts)) / 1e3, ours);
    if (theirs < 0) std::printf("not measured (run npm ci in %s)\n", peers.c_str());
    else std::printf("%.1f MB/s\n", theirs);
  }
  return 0;
}
