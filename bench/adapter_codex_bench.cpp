// Reading Codex's files on real files made at the start of the run.
//
// A page of 40 entries from the end of a 10 MB and of a 200 MB rollout, with
// a normal tail (the last turn ends the file) and with a tail of tool output
// only (about 1.5 MiB of it after the last turn): the time of a page, the
// bytes it read (the process's own read count) and the peak memory it added.
// The goals, printed beside the figures at the end: a page of the 200 MB
// file costs at most twice one of the 10 MB file, and reads at most four
// windows.
//
// The prose of the last turn of a 50 MB rollout, and skill discovery over a
// tree of 2,000 skill folders beside its peer, a plain recursive walk of the
// same tree that reads every SKILL.md.
//
// Registration on a person's 1 MB config.toml: install (run again, as a
// second connect does) and uninstall, beside their floor, one parse of the
// same file and one replacement of it on the disk.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/adapter_codex/commands.hpp"
#include "corvane/adapter_codex/registration.hpp"
#include "corvane/adapter_codex/transcript.hpp"
#include "corvane/file/replace.hpp"
#include "reading_support.hpp"
#include "rollouts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::adapter_codex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMB = 1'000'000;
constexpr std::size_t kToolTail = 1'500'000;

using corvane::bench::bytes_read_so_far;
using corvane::bench::peak_rss_kib;
using corvane::bench::Sequence;

// One turn as Codex writes it: the turn's start and context, the prompt,
// reasoning, a few tool calls with their output, token counts, the answer.
std::string turn(Sequence& random, int n) {
  namespace r = rollouts;
  std::string out = r::task_started("2025-05-01T10:00:00.000Z") + r::turn_context() +
                    r::user("Please look at part " + std::to_string(n) + " of the code and fix what is wrong.",
                            "2025-05-01T10:00:00.100Z");
  const std::size_t calls = 1 + random.next(5);
  for (std::size_t i = 0; i < calls; ++i) {
    out += r::line_of(r::stamped("2025-05-01T10:00:01.000Z", "response_item",
                                 corvane::json::Object{{"type", "reasoning"},
                                                       {"summary", corvane::json::Array{}},
                                                       {"encrypted_content", std::string(800, 'e')}}));
    out += r::line_of(r::stamped("2025-05-01T10:00:01.000Z", "response_item",
                                 corvane::json::Object{{"type", "function_call"},
                                                       {"name", "shell"},
                                                       {"arguments", "{\"command\":[\"rg\",\"-n\",\"fix\"]}"},
                                                       {"call_id", "call_1"}}));
    out += r::tool_output(500 + random.next(12'000), "2025-05-01T10:00:02.000Z");
    out += r::line_of(r::stamped("2025-05-01T10:00:02.000Z", "event_msg",
                                 corvane::json::Object{{"type", "token_count"}, {"info", nullptr}}));
  }
  return out + r::assistant(std::string(300 + random.next(2'000), 'a'), "2025-05-01T10:00:03.000Z");
}

// Rollout files of the run, made once and removed at the end.
struct Rollouts {
  rollouts::Scratch scratch;
  fs::path home = scratch / "home";

  // A rollout of about `bytes` bytes ending in a turn, then, with a tool
  // tail, about 1.5 MiB of tool output.
  fs::path make(std::size_t bytes, bool tool_tail) const {
    const fs::path file = home / "sessions/2025/05/01" /
                          ("rollout-2025-05-01T10-00-00-" + std::to_string(bytes) + (tool_tail ? "-t" : "-n") + ".jsonl");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    Sequence random;
    std::size_t written = 0;
    const std::size_t body = tool_tail ? bytes - kToolTail : bytes;
    out << rollouts::session_meta();
    for (int n = 0; written < body; ++n) {
      const std::string t = turn(random, n);
      out << t;
      written += t.size();
    }
    for (std::size_t tail = 0; tool_tail && tail < kToolTail;) {
      const std::string t = rollouts::tool_output(20'000 + random.next(20'000));
      out << t;
      tail += t.size();
    }
    return file;
  }

  fs::path page_file(std::size_t megabytes, bool tool_tail) {
    const auto key = std::make_pair(megabytes, tool_tail);
    if (!files.contains(key)) files[key] = make(megabytes * kMB, tool_tail);
    return files[key];
  }

  std::map<std::pair<std::size_t, bool>, fs::path> files;
};

Rollouts& rollout_files() {
  static Rollouts made;
  return made;
}

// What each page benchmark measured, for the summary at the end.
struct PageFigures {
  double seconds_per_page = 0;
  double bytes_per_page = 0;
  long rss_growth_kib = 0;
};
std::map<std::pair<std::size_t, bool>, PageFigures>& page_figures() {
  static std::map<std::pair<std::size_t, bool>, PageFigures> figures;
  return figures;
}

void BM_Page40(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const bool tool_tail = state.range(1) != 0;
  const fs::path file = rollout_files().page_file(megabytes, tool_tail);
  const fs::path& home = rollout_files().home;
  const long rss_before = peak_rss_kib();
  const std::uint64_t read_before = bytes_read_so_far();
  const auto start = Clock::now();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto page = transcript::page(home, file, std::nullopt, 40);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    entries = page->entries.size();
    benchmark::DoNotOptimize(page);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double pages = static_cast<double>(state.iterations());
  // Each reading of /proc/self/io counts itself too: a few hundred bytes.
  const double bytes = static_cast<double>(bytes_read_so_far() - read_before) / pages;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_read"] = bytes;
  state.counters["windows_read"] = bytes / static_cast<double>(transcript::window_bytes);
  state.counters["rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
  page_figures()[{megabytes, tool_tail}] = {seconds / pages, bytes, peak_rss_kib() - rss_before};
}
BENCHMARK(BM_Page40)
    ->ArgNames({"MB", "tool_tail"})
    ->Args({10, 0})
    ->Args({200, 0})
    ->Args({10, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_TurnProse50MB(benchmark::State& state) {
  const fs::path file = rollout_files().page_file(50, false);
  const std::uint64_t read_before = bytes_read_so_far();
  for (auto _ : state) {
    auto prose = transcript::turn_prose(rollout_files().home, file);
    if (!prose) {
      state.SkipWithError("no prose");
      break;
    }
    benchmark::DoNotOptimize(prose);
  }
  state.counters["bytes_read"] =
      static_cast<double>(bytes_read_so_far() - read_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TurnProse50MB)->Unit(benchmark::kMicrosecond);

// 2,000 skill folders under one root: 800 at its top, 800 in 40 groups of 20,
// 400 in 20 groups of 4 subgroups of 5; every third skill writes its
// description over several lines.
struct SkillTree {
  rollouts::Scratch scratch;
  commands::Roots roots;
  int folders = 0;

  SkillTree() {
    roots = {.codex_home = scratch / "codex-home", .home = scratch / "person", .project = scratch / "project",
             .admin = scratch / "no-admin"};
    const std::string root = "project/.agents/skills/";
    for (int i = 0; i < 800; ++i) skill(root + "top-" + std::to_string(i));
    for (int g = 0; g < 40; ++g) {
      for (int i = 0; i < 20; ++i) skill(root + "group-" + std::to_string(g) + "/s-" + std::to_string(i));
    }
    for (int g = 0; g < 20; ++g) {
      for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 5; ++i) {
          skill(root + "deep-" + std::to_string(g) + "/sub-" + std::to_string(s) + "/s-" + std::to_string(i));
        }
      }
    }
  }

  void skill(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string() + "-" + std::to_string(folders);
    const std::string description = folders % 3 == 0 ? "Does one thing\n  and then another,\n  in order."
                                                     : "Does one thing well.";
    scratch.write(relative + "/SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\n\n" +
                                              std::string(600, 'b') + "\n");
    ++folders;
  }
};

SkillTree& skill_tree() {
  static SkillTree made;
  return made;
}

void BM_SkillDiscovery2000(benchmark::State& state) {
  skill_tree();
  std::size_t found = 0;
  for (auto _ : state) {
    const auto skills = commands::discover(skill_tree().roots);
    found = skills.size();
    benchmark::DoNotOptimize(skills);
  }
  state.counters["skills"] = static_cast<double>(found);
  state.counters["folders"] = skill_tree().folders;
}
BENCHMARK(BM_SkillDiscovery2000)->Unit(benchmark::kMillisecond);

// The peer: a plain recursive walk of the same tree reading every SKILL.md whole.
void BM_SkillTreeBareWalkPeer(benchmark::State& state) {
  skill_tree();
  const fs::path root = skill_tree().roots.project / ".agents/skills";
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() != "SKILL.md") continue;
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
      char chunk[16384];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_SkillTreeBareWalkPeer)->Unit(benchmark::kMillisecond);

// A Codex home whose config.toml is about 1 MB as a person's grows: many
// trusted projects, MCP servers, profiles with long instructions, comments.
struct LargeConfig {
  rollouts::Scratch scratch;
  corvane::protocol::AdapterContext context{
      .executable = scratch / "bin/corvane", .data_dir = scratch / "data", .home = scratch / "person"};
  fs::path file = scratch / "person/.codex/config.toml";
  std::string text = "# my Codex\nmodel = \"gpt-5-codex\"\napproval_policy = \"on-request\"\n";

  LargeConfig() {
    ::unsetenv("CODEX_HOME");
    for (int n = 0; text.size() < kMB; ++n) {
      switch (n % 4) {
        case 0:
          text += "\n[mcp_servers.server-" + std::to_string(n) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"server-" +
                  std::to_string(n) + "\"]\nenv = { TOKEN = \"t-" + std::to_string(n) + "\" }  # its token\n";
          break;
        case 1:
          text += "\n[profiles.p" + std::to_string(n) + "]\nmodel = \"o4-mini\"\ninstructions = \"\"\"\n" +
                  std::string(120, 'i') + "\n\"\"\"\n";
          break;
        default:
          text += "\n[projects.\"/home/me/code/project-" + std::to_string(n) + "\"]\ntrust_level = \"trusted\"\n";
      }
    }
    scratch.write("person/.codex/config.toml", text);
  }
};

LargeConfig& large_config() {
  static LargeConfig made;
  return made;
}

// Milliseconds per run of each, for the summary at the end.
std::map<std::string, double>& registration_figures() {
  static std::map<std::string, double> figures;
  return figures;
}

void note_time(const benchmark::State& state, const std::string& name, Clock::time_point start) {
  registration_figures()[name] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}

void BM_Install1MB(benchmark::State& state) {
  auto& config = large_config();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (auto installed = registration::install(config.context); !installed) {
      state.SkipWithError(installed.error().message().c_str());
      break;
    }
  }
  note_time(state, "install", start);
  state.counters["config_bytes"] = static_cast<double>(fs::file_size(config.file));
}
BENCHMARK(BM_Install1MB)->Unit(benchmark::kMillisecond);

void BM_Uninstall1MB(benchmark::State& state) {
  auto& config = large_config();
  double milliseconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool installed = registration::install(config.context).has_value();
    state.ResumeTiming();
    const auto start = Clock::now();
    const bool uninstalled = installed && registration::uninstall(config.context).has_value();
    milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!uninstalled) {
      state.SkipWithError("could not install and uninstall");
      break;
    }
  }
  registration_figures()["uninstall"] = milliseconds / static_cast<double>(state.iterations());
  if (corvane::adapter_codex::rollouts::contents(config.file) != config.text) {
    state.SkipWithError("the config did not come back byte for byte");
  }
}
BENCHMARK(BM_Uninstall1MB)->Unit(benchmark::kMillisecond);

// The floor of either: the file read and parsed once, and written back once.
void BM_ConfigParseAndReplaceFloor(benchmark::State& state) {
  auto& config = large_config();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto parsed = TomlDocument::parse(corvane::adapter_codex::rollouts::contents(config.file));
    if (!parsed || !corvane::file::replace_keeping_mode(config.file, parsed->text())) {
      state.SkipWithError("could not parse and write");
      break;
    }
  }
  note_time(state, "floor", start);
}
BENCHMARK(BM_ConfigParseAndReplaceFloor)->Unit(benchmark::kMillisecond);

void print_page_goals() {
  const auto& figures = page_figures();
  std::printf("\npage of 40 entries, 200 MB beside 10 MB (goal: at most 2x the time, at most 4 windows read):\n");
  for (const bool tool_tail : {false, true}) {
    const auto small = figures.find({10, tool_tail});
    const auto large = figures.find({200, tool_tail});
    if (small == figures.end() || large == figures.end()) continue;
    const double window = static_cast<double>(transcript::window_bytes);
    std::printf(
        "  %-17s 10 MB %8.1f us %5.2f windows | 200 MB %8.1f us %5.2f windows | time x%.2f (goal <= 2) | peak memory "
        "added %ld KiB\n",
        tool_tail ? "tool-output tail:" : "normal tail:", small->second.seconds_per_page * 1e6,
        small->second.bytes_per_page / window, large->second.seconds_per_page * 1e6,
        large->second.bytes_per_page / window, large->second.seconds_per_page / small->second.seconds_per_page,
        std::max(small->second.rss_growth_kib, large->second.rss_growth_kib));
  }
}

void print_registration_figures() {
  const auto& figures = registration_figures();
  if (!figures.contains("floor")) return;
  const double floor = figures.at("floor");
  std::printf("\nregistration on a 1 MB config.toml, beside the floor (one parse and one replacement, %.1f ms):\n",
              floor);
  for (const char* name : {"install", "uninstall"}) {
    if (figures.contains(name)) std::printf("  %-9s %6.1f ms (x%.1f)\n", name, figures.at(name), figures.at(name) / floor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_page_goals();
  print_registration_figures();
  return 0;
}
