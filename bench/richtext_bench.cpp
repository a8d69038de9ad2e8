// Markdown reading and writing throughput, each shape beside a bare parse of
// the same text by cmark-gfm (the reader underneath from_markdown), at two
// sizes to show time linear in size. The bare parse is measured twice: with
// cmark-gfm's default allocator (`bare`, what the goal is set against) and
// with the arena the reader gives it (`bare_arena`: the parser's memory
// carved out of large blocks and let go at once, nothing freed node by
// node), so that what the arena buys is told apart from the reader's walk. Each is warmed up first, so that a
// run of few iterations does not pay alone for memory the process touches
// for the first time. Goals: writing within 1.5x of reading's
// time, reading at least 0.7x the bare parse's throughput. The side_by_side
// cases do all three in every iteration, each on the thread's CPU clock, so
// that their ratios hold however the load of a shared machine changes
// between the separate cases. The spans cases read back the writer's
// markdown of one paragraph of many mixed bold, italic and strike spans at
// four sizes, with the time per span of each side: flat when reading and
// writing are linear in the span count.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <malloc.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/parse_arena.hpp"
#include "corvane/richtext/serialize.hpp"

namespace {

using namespace corvane::richtext;

constexpr std::size_t megabyte = 1 << 20;

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

// Ordinary documentation: headings, paragraphs with some emphasis, links
// and code, lists, a code block and a table now and then.
std::string prose(std::size_t size) {
  static const char* const words[] = {"the",   "store", "keeps",   "every", "batch", "in",    "one",  "log",
                                      "agent", "reads", "cards",   "from",  "a",     "canvas", "and", "writes",
                                      "text",  "when",  "changed", "view"};
  std::string out;
  std::uint64_t state = 1;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  auto sentence = [&] {
    std::string s;
    for (std::size_t w = 0, n = 8 + next() % 10; w < n; ++w) {
      if (w > 0) s += ' ';
      const char* word = words[next() % std::size(words)];
      switch (next() % 16) {
        case 0: s += std::string("**") + word + "**"; break;
        case 1: s += std::string("*") + word + "*"; break;
        case 2: s += std::string("`") + word + "`"; break;
        case 3: s += std::string("[") + word + "](https://example.com/" + word + ")"; break;
        default: s += word;
      }
    }
    return s + ".";
  };
  for (std::size_t section = 0; out.size() < size; ++section) {
    out += "## Section " + std::to_string(section) + "\n\n";
    for (int para = 0; para < 3; ++para) out += sentence() + " " + sentence() + "\n" + sentence() + "\n\n";
    out += "- " + sentence() + "\n- " + sentence() + "\n  - " + sentence() + "\n\n";
    if (section % 3 == 0) out += "```js\nconst x = 1;\nconsole.log(x);\n```\n\n";
    if (section % 4 == 0) out += "| name | value |\n| --- | --- |\n| a | 1 |\n| b | 2 |\n\n";
  }
  return out;
}

// One paragraph of many inlines, as an agent builds it directly: bold texts
// with white space at their edges between plain texts.
std::string built_inlines(std::size_t size) {
  Paragraph paragraph;
  std::size_t written = 0;
  for (std::size_t i = 0; written < size; ++i) {
    paragraph.content.emplace_back(Text{" a ", {Bold{}}});
    paragraph.content.emplace_back(Text{"b", {}});
    paragraph.content.emplace_back(Text{"c ", {Link{"u"}, Italic{}}});
    written += 16;
  }
  Document document;
  document.content.emplace_back(std::move(paragraph));
  return serialize::to_markdown(document);
}

// The shapes that used to change on every round trip, over and over.
std::string fault_shapes(std::size_t size) {
  return repeated(
      "`  ` *[x](*)* [_](~~)~~y~~ <<tp:>> `\\|`*``*`*``* ***a** b*\n\n# a \\#\n\n~~~a`b\nx\n~~~\n\n"
      "- a\n  - -\n    ?\n\n&#32;   a \\![x](u)\n\n",
      size);
}

// One paragraph of `spans` short words, each under a random set of bold,
// italic and strike, with a space after every third: delimiters of all
// three kinds side by side, inside words and at word ends.
std::string mixed_spans(std::size_t spans) {
  Paragraph paragraph;
  std::uint64_t state = 7;
  for (std::size_t i = 0; i < spans; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto roll = static_cast<unsigned>(state >> 33);
    std::vector<Mark> marks;
    if ((roll & 1) != 0) marks.emplace_back(Bold{});
    if ((roll & 2) != 0) marks.emplace_back(Italic{});
    if ((roll & 4) != 0) marks.emplace_back(Strike{});
    // Appended: g++ 12 in Release misreads "w" + a string as overlapping copies (-Wrestrict).
    std::string word = "w";
    word += std::to_string(i % 10);
    if (i % 3 == 0) word += ' ';
    paragraph.content.emplace_back(Text{std::move(word), std::move(marks)});
  }
  Document document;
  document.content.emplace_back(std::move(paragraph));
  return serialize::to_markdown(document);
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const Shape shapes[] = {
    {"prose", prose},
    {"link_space", [](std::size_t size) { return repeated("[a ](u) b ", size); }},
    {"bold_entity", [](std::size_t size) { return repeated("**a&#32;** b ", size); }},
    {"built_inlines", built_inlines},
    {"fault_shapes", fault_shapes},
};

struct Input {
  std::string markdown;
  Document document;
};

const Input& input(const Shape& shape, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, Input> inputs;
  auto [at, fresh] = inputs.try_emplace({shape.name, size});
  if (fresh) {
    at->second.markdown = shape.make(size);
    at->second.document = compile::from_markdown(at->second.markdown);
  }
  return at->second;
}

constexpr int kParserOptions = CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_SOURCEPOS;

void attach_extensions(cmark_parser* parser) {
  for (const char* name : {"table", "strikethrough", "tasklist"})
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
}

// cmark-gfm with its default allocator: every node and buffer taken from
// and given back to the system allocator one by one.
void bare_parse(const std::string& markdown) {
  cmark_parser* parser = cmark_parser_new(kParserOptions);
  attach_extensions(parser);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* root = cmark_parser_finish(parser);
  benchmark::DoNotOptimize(root);
  cmark_node_free(root);
  cmark_parser_free(parser);
}

// cmark-gfm with the reader's arena, as from_markdown sets it up: the
// parser and its tree go with the arena.
void bare_parse_in_arena(const std::string& markdown) {
  compile::ParseArena arena;
  const compile::CurrentArena current(arena);
  cmark_parser* parser = cmark_parser_new_with_mem(kParserOptions, compile::arena_allocator());
  attach_extensions(parser);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  cmark_node* root = cmark_parser_finish(parser);
  benchmark::DoNotOptimize(root);
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <class F>
double cpu_seconds_of(F&& f) {
  const double start = cpu_seconds();
  f();
  return cpu_seconds() - start;
}

struct Seconds {
  double bare = 0, bare_arena = 0, read = 0, write = 0;
};

// Returns the thread CPU seconds of each side over all iterations.
Seconds side_by_side(benchmark::State& state, const Input& in) {
  double bare = 0, bare_arena = 0, read = 0, write = 0;
  for (auto _ : state) {
    bare += cpu_seconds_of([&] { bare_parse(in.markdown); });
    bare_arena += cpu_seconds_of([&] { bare_parse_in_arena(in.markdown); });
    read += cpu_seconds_of([&] { benchmark::DoNotOptimize(compile::from_markdown(in.markdown)); });
    write += cpu_seconds_of([&] {
      const std::string markdown = serialize::to_markdown(in.document);
      benchmark::DoNotOptimize(markdown.data());
    });
  }
  const double megabytes = static_cast<double>(in.markdown.size()) / megabyte * static_cast<double>(state.iterations());
  state.counters["bare_MB/s"] = megabytes / bare;
  state.counters["bare_arena_MB/s"] = megabytes / bare_arena;
  state.counters["read_MB/s"] = megabytes / read;
  state.counters["write_MB/s"] = megabytes / write;
  state.counters["read_vs_bare"] = bare / read;  // throughput ratio; goal at least 0.7
  state.counters["read_vs_bare_arena"] = bare_arena / read;  // throughput ratio beside the same allocator
  state.counters["write_vs_read"] = write / read;  // time ratio; goal at most 1.5
  return Seconds{bare, bare_arena, read, write};
}

void register_all() {
  // Fresh memory costs more than the parse itself on a loaded virtual
  // machine, and whether the allocator hands freed memory back to the system
  // depends on what ran before. Kept memory makes the figures compare the
  // work of each side, whatever the order of the cases.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  cmark_gfm_core_extensions_ensure_registered();
  for (const Shape& shape : shapes) {
    for (const std::size_t megabytes : {1, 4}) {
      const std::size_t size = megabytes * megabyte;
      const std::string suffix = std::string(shape.name) + "/" + std::to_string(megabytes) + "MB";
      benchmark::RegisterBenchmark(("bare_parse/" + suffix).c_str(), [&shape, size](benchmark::State& state) {
        const Input& in = input(shape, size);
        for (auto _ : state) bare_parse(in.markdown);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.markdown.size()));
      })->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
      benchmark::RegisterBenchmark(("bare_parse_arena/" + suffix).c_str(), [&shape, size](benchmark::State& state) {
        const Input& in = input(shape, size);
        for (auto _ : state) bare_parse_in_arena(in.markdown);
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.markdown.size()));
      })->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
      benchmark::RegisterBenchmark(("read/" + suffix).c_str(), [&shape, size](benchmark::State& state) {
        const Input& in = input(shape, size);
        for (auto _ : state) benchmark::DoNotOptimize(compile::from_markdown(in.markdown));
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.markdown.size()));
      })->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
      benchmark::RegisterBenchmark(("write/" + suffix).c_str(), [&shape, size](benchmark::State& state) {
        const Input& in = input(shape, size);
        std::size_t written = 0;
        for (auto _ : state) {
          const std::string markdown = serialize::to_markdown(in.document);
          written = markdown.size();
          benchmark::DoNotOptimize(markdown.data());
        }
        // Measured in the bytes of the markdown read, so that the figure
        // stands beside reading's.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.markdown.size()));
        state.counters["written_MB"] = static_cast<double>(written) / megabyte;
      })->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(1.0);
      benchmark::RegisterBenchmark(("side_by_side/" + suffix).c_str(), [&shape, size](benchmark::State& state) {
        side_by_side(state, input(shape, size));
      })->Unit(benchmark::kMillisecond)->MinWarmUpTime(1.0)->MinTime(2.0);
    }
  }
}

// Reading back what the writer made of one paragraph of many mixed spans,
// at four sizes, beside cmark-gfm's bare parse of the same text: the time
// per span stays flat when reading is linear in the span count.
void register_spans() {
  for (const std::size_t thousands : {160, 320, 640, 1280}) {
    const std::size_t spans = thousands * 1000;
    static const Shape shape{"mixed_spans", mixed_spans};
    benchmark::RegisterBenchmark(("spans_side_by_side/" + std::to_string(thousands) + "k").c_str(),
                                 [spans](benchmark::State& state) {
                                   const Seconds seconds = side_by_side(state, input(shape, spans));
                                   const double per_span = 1e9 / static_cast<double>(spans * state.iterations());
                                   state.counters["bare_ns/span"] = seconds.bare * per_span;
                                   state.counters["bare_arena_ns/span"] = seconds.bare_arena * per_span;
                                   state.counters["read_ns/span"] = seconds.read * per_span;
                                   state.counters["write_ns/span"] = seconds.write * per_span;
                                 })
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(1.0)
        ->MinTime(2.0);
  }
}

const int registered = (register_all(), register_spans(), 0);

}  // namespace
