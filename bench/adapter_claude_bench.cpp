// Reading Claude Code's files on real files made at the start of the run.
//
// A page of 40 entries from the end of a 10 MB and of a 200 MB transcript,
// with a normal tail (the last turn ends the file) and with a tail of tool
// output only (about 1.5 MiB of it after the last turn): the time of a page,
// the bytes it read (the process's own read count) and the peak memory it
// added. The goal, printed beside the figures at the end: a page of the
// 200 MB file costs at most twice one of the 10 MB file.
//
// Discovery over 2,000 command and skill files and 20 plugins, beside its
// peer, a plain recursive walk of the same folders that reads every file.
//
// Registration on a 2 MB .claude.json as Claude Code's grows: install (run
// again, as a second connect does) and uninstall, beside their floor, one
// strict parse of the same file and one replacement of it on the disk.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/adapter_claude/commands.hpp"
#include "corvane/adapter_claude/settings.hpp"
#include "corvane/adapter_claude/transcript.hpp"
#include "corvane/file/replace.hpp"
#include "reading_support.hpp"
#include "support.hpp"
#include "transcripts.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = corvane::adapter_claude::transcripts;
using namespace corvane::adapter_claude;
using Clock = std::chrono::steady_clock;

// Decimal units, so "10 MB" asks for 10,000,000 bytes and a size times kMB can be compared
// directly with counted bytes.
constexpr std::size_t kMB = 1'000'000;
// Bytes of tool output placed after the last turn. make takes them out of the requested size, so a
// file with this tail is about as long as one without it.
constexpr std::size_t kToolTail = 1'500'000;

using corvane::bench::bytes_read_so_far;
using corvane::bench::peak_rss_kib;
using corvane::bench::Sequence;

// One turn as Claude Code writes it: the prompt, a few tool calls with their
// output, the answer.
std::string turn(Sequence& random, int n) {
  // The turn number goes into the prompt, so prompts within one file differ from each other.
  std::string out = t::prompt("Please look at part " + std::to_string(n) + " of the code and fix what is wrong.");
  // The added 1 gives a turn at least one tool call even when the sequence yields 0.
  const std::size_t calls = 1 + random.next(5);
  for (std::size_t i = 0; i < calls; ++i) {
    out += t::said(std::string(100 + random.next(300), 'r'));
    out += t::tool_use();
    out += t::tool_result(std::string(500 + random.next(12'000), 'o'));
  }
  // The answer comes last, which is what makes a file without the tool tail end in a finished
  // turn.
  return out + t::said(std::string(300 + random.next(2'000), 'a'));
}

// Transcripts of the run, made once and removed at the end.
struct Transcripts {
  // Declared before home, whose initializer uses it: members are initialized in order of
  // declaration.
  corvane::adapter_claude::testing::Scratch scratch;
  fs::path home = scratch / "home";

  // Writes whole turns until the body size is reached, then the tool tail if asked for. Sizes are
  // checked before each piece is added, so the file runs over by less than one turn, and by less
  // than one tool record pair in the tail. With a tail, bytes must be at least kToolTail, since
  // the subtraction is unsigned; for 10,000,000 the turns fill 8,500,000.
  fs::path make(std::size_t bytes, bool tool_tail) const {
    // The suffix keeps the two variants of one size apart: 10,000,000 bytes gives "10000000-t"
    // with the tail and "10000000-n" without. link takes the session id from this name.
    const std::string session = std::to_string(bytes) + (tool_tail ? "-t" : "-n");
    const fs::path file = home / ".claude/projects/-work-app" / (session + ".jsonl");
    fs::create_directories(file.parent_path());
    // The stream is closed and flushed when the function returns, so the file is complete before
    // link passes on its path.
    std::ofstream out(file, std::ios::binary);
    Sequence random;
    std::size_t written = 0;
    const std::size_t body = tool_tail ? bytes - kToolTail : bytes;
    for (int n = 0; written < body; ++n) {
      const std::string text = turn(random, n);
      out << text;
      written += text.size();
    }
    // Without a tool tail the condition fails at once and nothing is added. With one, each pass
    // asks for at least 20,000 bytes of output, so 75 passes at most fill the 1,500,000.
    for (std::size_t tail = 0; tool_tail && tail < kToolTail;) {
      const std::string text = t::tool_use() + t::tool_result(std::string(20'000 + random.next(20'000), 'o'));
      out << text;
      tail += text.size();
    }
    return file;
  }

  // Makes the file on the first request for this size and tail and reuses it afterwards. The
  // library may call a benchmark function several times while it settles the number of iterations,
  // and without the map each call would write up to 200 MB again.
  corvane::protocol::TranscriptLink link(std::size_t megabytes, bool tool_tail) {
    const auto key = std::make_pair(megabytes, tool_tail);
    if (!files.contains(key)) files[key] = make(megabytes * kMB, tool_tail);
    return {.session = corvane::protocol::SessionId(files[key].stem().string()),
            .runtime = corvane::protocol::RuntimeId(std::string("claude")),
            .path = files[key].string(),
            .hash = ""};
  }

  std::map<std::pair<std::size_t, bool>, fs::path> files;
};

// Built on first use, so a run filtered to other benchmarks writes no transcripts. As a local
// static it is destroyed after main returns, which keeps the files there for every benchmark.
Transcripts& transcript_files() {
  static Transcripts made;
  return made;
}

// Averages of one call of BM_Page40, kept because print_goals needs two sizes side by side after
// the runs have ended.
struct PageFigures {
  double seconds_per_page = 0;
  double bytes_per_page = 0;
  long rss_growth_kib = 0;
};
// Keyed by megabytes and tool tail, the same pair as the benchmark's arguments. A later call with
// the same arguments overwrites the earlier figures.
std::map<std::pair<std::size_t, bool>, PageFigures>& page_figures() {
  static std::map<std::pair<std::size_t, bool>, PageFigures> figures;
  return figures;
}

void BM_Page40(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  const bool tool_tail = state.range(1) != 0;
  // Must come before the first readings below: making the file here keeps its cost out of the
  // time, the bytes and the memory of the page.
  const auto link = transcript_files().link(megabytes, tool_tail);
  const fs::path& home = transcript_files().home;
  // A peak does not fall when memory is freed, so the growth shows only what goes beyond
  // everything the process did before. A page that fits under an earlier peak adds 0, and the
  // order of the runs therefore matters.
  const long rss_before = peak_rss_kib();
  const std::uint64_t read_before = bytes_read_so_far();
  const auto start = Clock::now();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto page = transcript::page(home, link, std::nullopt, 40);
    if (!page) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    entries = page->entries.size();
    benchmark::DoNotOptimize(page);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double pages = static_cast<double>(state.iterations());
  // The count covers the whole loop, so it is divided by the iterations to give the bytes of one
  // page.
  const double bytes = static_cast<double>(bytes_read_so_far() - read_before) / pages;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_read"] = bytes;
  state.counters["rss_growth_KiB"] = static_cast<double>(peak_rss_kib() - rss_before);
  page_figures()[{megabytes, tool_tail}] = {seconds / pages, bytes, peak_rss_kib() - rss_before};
}
// print_goals looks up exactly the sizes 10 and 200 for each kind of tail. Changing a size here
// without changing it there drops that row from the summary.
BENCHMARK(BM_Page40)
    ->ArgNames({"MB", "tool_tail"})
    ->Args({10, 0})
    ->Args({200, 0})
    ->Args({10, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond);

// 2,000 command and skill files: the user's 800 commands (half in 40
// folders) and 200 skills, 600 project commands in the working folder and
// 400 in the folder above, and 20 plugins with 20 commands and 5 skills
// each; every third description runs over several lines.
struct CommandTree {
  corvane::adapter_claude::testing::Scratch scratch;
  fs::path config = scratch / "person/.claude";
  fs::path work = scratch / "work/app";
  // Counts the files written by command and also picks the form of each description. It ends at
  // 2,500: 1,000 for the user, 1,000 for the two work folders and 500 in the plugins. The plugin
  // manifests are not counted.
  int files = 0;

  CommandTree() {
    for (int i = 0; i < 400; ++i) command("person/.claude/commands/c-" + std::to_string(i) + ".md");
    for (int g = 0; g < 40; ++g) {
      for (int i = 0; i < 10; ++i) command("person/.claude/commands/g-" + std::to_string(g) + "/c-" + std::to_string(i) + ".md");
    }
    for (int i = 0; i < 200; ++i) command("person/.claude/skills/s-" + std::to_string(i) + "/SKILL.md");
    for (int i = 0; i < 600; ++i) command("work/app/.claude/commands/p-" + std::to_string(i) + ".md");
    for (int i = 0; i < 400; ++i) command("work/.claude/commands/q-" + std::to_string(i) + ".md");
    // The list of installed plugins is put together while their files are written, so that each
    // entry names a folder that exists.
    std::string manifest = "{\"version\": 2, \"plugins\": {";
    for (int p = 0; p < 20; ++p) {
      // The plugins lie outside the user's .claude folder and are tied to it only by the
      // installPath in the manifest. That is why the bare walk has to name this folder as a root
      // of its own.
      const std::string root = "plugins/plugin-" + std::to_string(p);
      for (int i = 0; i < 20; ++i) command(root + "/commands/c-" + std::to_string(i) + ".md");
      for (int i = 0; i < 5; ++i) command(root + "/skills/s-" + std::to_string(i) + "/SKILL.md");
      scratch.write(root + "/.claude-plugin/plugin.json", "{\"name\": \"plugin-" + std::to_string(p) + "\"}");
      // The comma goes before every entry but the first, which keeps the JSON valid.
      manifest += std::string(p ? ", " : "") + "\"plugin-" + std::to_string(p) + "@market\": [{\"scope\": \"user\", " +
                  "\"installPath\": \"" + (scratch / root).string() + "\"}]";
    }
    // The two braces close "plugins" and the outer object.
    scratch.write("person/.claude/plugins/installed_plugins.json", manifest + "}}");
  }

  void command(const std::string& relative) {
    // Files 0, 3, 6 and so on get the long form. Its continuation lines are indented, so in YAML
    // they still belong to the description and do not start a new key.
    const std::string description = files % 3 == 0 ? "Does one thing\n  and then another,\n  in order."
                                                   : "Does one thing well.";
    scratch.write(relative, "---\ndescription: " + description + "\nargument-hint: what\n---\n\n" +
                                std::string(600, 'b') + "\n");
    ++files;
  }
};

CommandTree& command_tree() {
  static CommandTree made;
  return made;
}

// Milliseconds per pass under "discover" and "walk"; print_goals needs both for its ratio.
std::map<std::string, double>& discovery_figures() {
  static std::map<std::string, double> figures;
  return figures;
}

void BM_Discovery2000And20Plugins(benchmark::State& state) {
  auto& tree = command_tree();
  // Points HOME at the tree's own person while the loop runs, so a lookup through it does not land
  // in the home of whoever runs the benchmark. This and the building of the tree come before the
  // clock starts.
  corvane::mcp_tools::testing::EnvVar home("HOME", (tree.scratch / "person").string());
  std::size_t found = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const auto commands = commands::discover(tree.config, tree.work, tree.config / "plugins/installed_plugins.json");
    found = commands.size();
    benchmark::DoNotOptimize(commands);
  }
  discovery_figures()["discover"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  // Shown beside the number of files written, so a drop in what discovery finds is visible next to
  // its time.
  state.counters["commands"] = static_cast<double>(found);
  state.counters["files"] = tree.files;
}
BENCHMARK(BM_Discovery2000And20Plugins)->Unit(benchmark::kMillisecond);

// The peer: a plain recursive walk of the same folders reading every file whole.
void BM_CommandTreeBareWalkPeer(benchmark::State& state) {
  auto& tree = command_tree();
  // No root lies inside another, so no file is read twice: work/.claude does not contain
  // work/app/.claude. The constructor of the tree creates all five, which matters because the
  // iterator throws on a missing folder.
  const std::vector<fs::path> roots = {tree.config / "commands", tree.config / "skills", tree.work / ".claude",
                                       tree.scratch / "work/.claude", tree.scratch / "plugins"};
  const auto start = Clock::now();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const fs::path& root : roots) {
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Only regular files hold bytes to count; the folders are still descended into by the
        // iterator.
        if (!it->is_regular_file()) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
        // Larger than any file in the tree, whose bodies are 600 bytes, so a file normally takes
        // one read for its content and one that returns 0 and ends the loop.
        char chunk[16384];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) bytes += static_cast<std::size_t>(n);
        ::close(fd);
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  discovery_figures()["walk"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommandTreeBareWalkPeer)->Unit(benchmark::kMillisecond);

// A .claude.json of about 2 MB, as Claude Code's grows with projects.
struct LargeClaudeJson {
  corvane::adapter_claude::testing::Scratch scratch;
  // All paths lie under the scratch folder, and home is the folder that holds the .claude.json
  // written below, so the registration works on that file.
  corvane::protocol::AdapterContext context{
      .executable = scratch / "bin/corvane", .data_dir = scratch / "data", .home = scratch / "person"};
  fs::path file = scratch / "person/.claude.json";
  // Kept after the file is written: BM_Uninstall2MB compares the file with it at the end.
  std::string text = "{\n  \"numStartups\": 412,\n  \"installMethod\": \"native\",\n  \"projects\": {";

  LargeClaudeJson() {
    for (int n = 0; text.size() < 2 * kMB; ++n) {
      text += std::string(n ? "," : "") + "\n    \"/home/me/code/project-" + std::to_string(n) +
              "\": {\n      \"allowedTools\": [],\n      \"history\": [\n        {\n          \"display\": \"" +
              std::string(200, 'h') + "\",\n          \"pastedContents\": {}\n        }\n      ],\n" +
              "      \"lastCost\": 0.0123,\n      \"hasTrustDialogAccepted\": true\n    }";
    }
    // The text ends without a newline, so the comparison after uninstall also notices a newline
    // added at the end.
    text += "\n  },\n  \"userID\": \"abc\"\n}";
    scratch.write("person/.claude.json", text);
  }
};

// One file serves all three registration benchmarks and carries its state from one to the next.
// Install leaves it registered; the uninstall benchmark installs again before each removal and so
// does not depend on what ran before.
LargeClaudeJson& large_claude_json() {
  static LargeClaudeJson made;
  return made;
}

std::map<std::string, double>& registration_figures() {
  static std::map<std::string, double> figures;
  return figures;
}

// Only the first pass can meet an unregistered file; the later ones find the registration already
// there, so the average is mostly that of a repeated install.
void BM_Install2MB(benchmark::State& state) {
  auto& large = large_claude_json();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (auto installed = settings::install(large.context); !installed) {
      state.SkipWithError(installed.error().message().c_str());
      break;
    }
  }
  registration_figures()["install"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Install2MB)->Unit(benchmark::kMillisecond);

void BM_Uninstall2MB(benchmark::State& state) {
  auto& large = large_claude_json();
  // Adds up the uninstalls alone. A clock around the whole loop, as in the other benchmarks, would
  // include the install that each pass needs first.
  double milliseconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool installed = settings::install(large.context).has_value();
    state.ResumeTiming();
    const auto start = Clock::now();
    // If the install failed, uninstall is not called and the pass counts as failed.
    const bool uninstalled = installed && settings::uninstall(large.context).has_value();
    milliseconds += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!uninstalled) {
      state.SkipWithError("could not install and uninstall");
      break;
    }
  }
  registration_figures()["uninstall"] = milliseconds / static_cast<double>(state.iterations());
  // Checked once after the loop, outside the timing. By then every pass has installed and
  // uninstalled, so even a small remainder left by each would show.
  if (corvane::adapter_claude::testing::contents(large.file) != large.text) {
    state.SkipWithError(".claude.json did not come back byte for byte");
  }
}
BENCHMARK(BM_Uninstall2MB)->Unit(benchmark::kMillisecond);

// The floor of either: the file read and parsed once, and written back once.
void BM_ClaudeJsonParseAndReplaceFloor(benchmark::State& state) {
  auto& large = large_claude_json();
  const auto start = Clock::now();
  for (auto _ : state) {
    const std::string text = corvane::adapter_claude::testing::contents(large.file);
    // The parsed value is only checked. The text written back is the one just read, so the file
    // stays the same from pass to pass.
    auto parsed = corvane::json::parse(text);
    if (!parsed || !corvane::file::replace_keeping_mode(large.file, text)) {
      state.SkipWithError("could not parse and write");
      break;
    }
  }
  registration_figures()["floor"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeJsonParseAndReplaceFloor)->Unit(benchmark::kMillisecond);

// Prints what the benchmarks that ran have left in the figure maps. The goal is only shown: a
// ratio above 2 does not change the exit code.
void print_goals() {
  const auto& figures = page_figures();
  std::printf("\npage of 40 entries, 200 MB beside 10 MB (goal: at most 2x the time):\n");
  for (const bool tool_tail : {false, true}) {
    const auto small = figures.find({10, tool_tail});
    const auto large = figures.find({200, tool_tail});
    // A run filtered to one size has nothing to compare, so its row is left out.
    if (small == figures.end() || large == figures.end()) continue;
    std::printf(
        "  %-17s 10 MB %8.1f us %8.0f KiB read | 200 MB %8.1f us %8.0f KiB read | time x%.2f (goal <= 2) | peak "
        "memory added %ld KiB\n",
        tool_tail ? "tool-output tail:" : "normal tail:", small->second.seconds_per_page * 1e6,
        small->second.bytes_per_page / 1024, large->second.seconds_per_page * 1e6, large->second.bytes_per_page / 1024,
        large->second.seconds_per_page / small->second.seconds_per_page,
        std::max(small->second.rss_growth_kib, large->second.rss_growth_kib));
  }
  const auto& found = discovery_figures();
  // Checked before at, which throws for a missing key.
  if (found.contains("discover") && found.contains("walk")) {
    std::printf("\ndiscovery over %d files and 20 plugins: %.1f ms beside a plain walk reading every file, %.1f ms (x%.2f)\n",
                command_tree().files, found.at("discover"), found.at("walk"), found.at("discover") / found.at("walk"));
  }
  const auto& registration = registration_figures();
  // The floor is the divisor of both ratios, so without it the whole section is dropped.
  if (registration.contains("floor")) {
    const double floor = registration.at("floor");
    std::printf("\nregistration on a 2 MB .claude.json, beside the floor (one parse and one replacement, %.1f ms):\n",
                floor);
    for (const char* name : {"install", "uninstall"}) {
      if (registration.contains(name)) {
        std::printf("  %-9s %6.1f ms (x%.1f)\n", name, registration.at(name), registration.at(name) / floor);
      }
    }
  }
}

}  // namespace

// The summary comes after all runs, because its ratios need figures from several benchmarks. The
// scratch folders belong to local statics and so outlast it.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_goals();
  return 0;
}
