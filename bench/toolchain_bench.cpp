// The ACP bridge's Node.js toolchain installed from a loopback server: a
// release archive of 8 MiB and 32 MiB (incompressible, so the download and
// the digest carry its whole size) fetched, checked, unpacked and renamed
// into place, then a small package installed by the archive's npm stand-in;
// beside two floors measured in the same run, interleaved: the same archive
// fetched by curl into a file and unpacked by tar, nothing checked or moved;
// and the same with sha256sum taking its digest between. p50 in
// milliseconds of each, and the install's p50 over each floor's; and the
// package step alone (another runtime installed once Node.js stands: the
// npm stand-in is a shell script that unpacks a packed tarball with tar).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "../bridge-acp/tests/toolchain_fixture.hpp"
#include "corvane/bridge_acp/toolchain.hpp"

namespace {

using namespace corvane;
using namespace corvane::bridge_acp;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// A scratch folder of the run, removed at its end.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-toolchain-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void BM_ToolchainInstall(benchmark::State& state) {
  const std::string version = "v9.9.9";
  const std::string platform(platform_word());
  Folder folder;
  const fs::path packs = folder.path / "packs";
  fs::create_directories(packs);
  const auto archive = testing::make_node_archive(folder.path / "work", version, platform, packs,
                                                  static_cast<std::size_t>(state.range(0)) << 20);
  const AgentPackage package{.name = "agent", .version = "1.0.0", .entry = "node_modules/agent/index.js"};
  testing::pack_package(packs, package.name, package.version, {{"index.js", "// the agent\n"}});
  testing::FixtureServer server;
  const std::string path = "/dist/" + version + "/node-" + version + "-" + platform + ".tar.gz";
  server.route(path, {.body = archive.bytes});
  const NodeRelease release{
      .version = version, .dist = server.base() + "/dist", .archives = {{platform, archive.sha256}}};
  const Fetching fetching{.plain_http_on_loopback = true};
  const std::atomic<bool> stop = false;

  std::vector<double> installs;
  std::vector<double> floors;
  std::vector<double> checked_floors;
  std::vector<double> packages;
  int round = 0;
  for (auto _ : state) {
    const fs::path root = folder.path / ("agents-" + std::to_string(round));
    const fs::path plain = folder.path / ("plain-" + std::to_string(round));
    ++round;

    auto begun = Clock::now();
    auto installed = Toolchain(root, release, fetching).install("agent", package, {}, stop);
    installs.push_back(millis(Clock::now() - begun));
    if (!installed) {
      state.SkipWithError(installed.error().message().c_str());
      break;
    }
    // The package step alone: another runtime's prefix, Node.js standing.
    begun = Clock::now();
    auto second = Toolchain(root, release, fetching).install("other", package, {}, stop);
    packages.push_back(millis(Clock::now() - begun));
    if (!second) {
      state.SkipWithError(second.error().message().c_str());
      break;
    }

    state.PauseTiming();
    fs::create_directories(plain);
    state.ResumeTiming();
    begun = Clock::now();
    process::Command curl;
    curl.program = "curl";
    curl.args = {"-sSf", "-o", (plain / "node.tar.gz").string(), server.base() + path};
    auto fetched = process::run(curl, {.time = std::chrono::seconds(120)});
    testing::tar(plain, {"-xzf", "node.tar.gz"});
    floors.push_back(millis(Clock::now() - begun));
    if (!fetched || !fetched->exit.success()) {
      state.SkipWithError("curl did not fetch the archive");
      break;
    }
    // The same, with the archive's digest taken by sha256sum between.
    state.PauseTiming();
    fs::remove_all(plain);
    fs::create_directories(plain);
    state.ResumeTiming();
    begun = Clock::now();
    process::run(curl, {.time = std::chrono::seconds(120)});
    process::Command digest;
    digest.program = "sha256sum";
    digest.args = {(plain / "node.tar.gz").string()};
    process::run(digest, {.time = std::chrono::seconds(120)});
    testing::tar(plain, {"-xzf", "node.tar.gz"});
    checked_floors.push_back(millis(Clock::now() - begun));

    state.PauseTiming();
    fs::remove_all(root);
    fs::remove_all(plain);
    state.ResumeTiming();
  }
  state.counters["install_p50_ms"] = median(installs);
  state.counters["package_step_p50_ms"] = median(packages);
  std::vector<double> node_steps;
  for (std::size_t i = 0; i < std::min(installs.size(), packages.size()); ++i) {
    node_steps.push_back(installs[i] - packages[i]);
  }
  state.counters["node_step_p50_ms"] = median(node_steps);
  state.counters["curl_tar_p50_ms"] = median(floors);
  state.counters["curl_sha256sum_tar_p50_ms"] = median(checked_floors);
  state.counters["ratio"] = median(installs) / std::max(median(floors), 1e-9);
  state.counters["ratio_checked"] = median(installs) / std::max(median(checked_floors), 1e-9);
  state.counters["archive_MiB"] = static_cast<double>(archive.bytes.size()) / (1 << 20);
}
BENCHMARK(BM_ToolchainInstall)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace
