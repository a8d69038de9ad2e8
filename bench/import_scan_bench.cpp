// The import scanner's speed over a corpus of ES modules (the scanner test's
// sources and the npm peers' own distributed modules), beside
// es-module-lexer's over the same bytes, measured in the same run by node.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/host_core/import_scanner.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path peers = fs::path(CORVANE_SOURCE_DIR) / "host-core" / "tests" / "import_peers";

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(peers / "sources")) files.push_back(entry.path().string());
  for (const char* shipped : {"node_modules/acorn/dist/acorn.mjs", "node_modules/es-module-lexer/dist/lexer.js",
                              "node_modules/es-module-lexer/dist/lexer.asm.js"}) {
    if (fs::exists(peers / shipped)) files.push_back((peers / shipped).string());
  }
  return files;
}

std::vector<std::string> corpus() {
  std::vector<std::string> texts;
  for (const auto& file : corpus_files()) {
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
  const auto texts = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& text : texts) found += corvane::host_core::modules::requests(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}
BENCHMARK(BM_ImportScan)->Unit(benchmark::kMillisecond);

// MB/s of our scanner over `rounds` passes of the corpus.
double our_rate(const std::vector<std::string>& texts, int rounds) {
  std::size_t found = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& text : texts) found += corvane::host_core::modules::requests(text).size();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  benchmark::DoNotOptimize(found);
  return static_cast<double>(total_bytes(texts)) * rounds / took.count() / 1e6;
}

// es-module-lexer's MB/s over the same files, from node; negative when it
// could not be measured.
double peer_rate(int rounds) {
  if (!fs::exists(peers / "node_modules" / "es-module-lexer")) return -1;
  std::string command = "/usr/bin/node '" + (peers / "scan.mjs").string() + "' --bench " + std::to_string(rounds);
  for (const auto& file : corpus_files()) command += " '" + file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double bytes = 0, seconds = 0;
  const int read = std::fscanf(pipe, "B %lf %lf", &bytes, &seconds);
  pclose(pipe);
  return read == 2 && seconds > 0 ? bytes / seconds / 1e6 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto texts = corpus();
  constexpr int rounds = 200;
  our_rate(texts, 5);  // warm up
  const double ours = our_rate(texts, rounds);
  const double theirs = peer_rate(rounds);
  std::printf("import scan over %zu files, %.1f KB: corvane %.1f MB/s, es-module-lexer ", texts.size(),
              static_cast<double>(total_bytes(texts)) / 1e3, ours);
  if (theirs < 0) std::printf("not measured (run npm ci in %s)\n", peers.c_str());
  else std::printf("%.1f MB/s\n", theirs);
  return 0;
}
