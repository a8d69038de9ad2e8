/*
 * Checks a scanner that finds the modules JavaScript text asks for, with the byte offsets of each
 * literal, and two functions built around such requests: one gathers bare specifiers from a
 * document's module scripts, the other drops those already locked. Tables of small sources pin
 * single rules through a shared helper. Random sources then test the offsets alone, and a last
 * test runs Node to compare the scanner's results with those of two other parsers on whole files.
 */
#include "corvane/host_core/import_scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "../../process/tests/child_process.hpp"

namespace corvane::host_core::modules {
namespace {

// An expected request: the specifier's value and the literal's text, which
// must stand at the request's offsets.
struct Found {
  std::string spec;
  std::string literal;
};

// A failed assertion here leaves this helper, not the calling test, so the remaining cases of a
// table still run. The source is printed to tell which one failed.
void expect_requests(std::string_view source, const std::vector<Found>& expected) {
  const auto got = requests(source);
  ASSERT_EQ(got.size(), expected.size()) << source;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].spec, expected[i].spec) << source;
    // These two bounds come before the substr below: an end before the start would wrap the
    // unsigned length, and a start past the text would throw.
    ASSERT_LE(got[i].start, got[i].end) << source;
    ASSERT_LE(got[i].end, source.size()) << source;
    EXPECT_EQ(source.substr(got[i].start, got[i].end - got[i].start), expected[i].literal) << source;
  }
}

TEST(ImportScanner, DeclarationsAndDynamicImports) {
  const std::vector<std::pair<std::string_view, std::vector<Found>>> cases{
      {"import a from 'x'", {{"x", "'x'"}}},
      {"import 'side'; import \"other\"", {{"side", "'side'"}, {"other", "\"other\""}}},
      {"import * as ns from \"ns\"", {{"ns", "\"ns\""}}},
      {"import d, { a as b, c } from 'm'", {{"m", "'m'"}}},
      {"import d, * as all from 'm'", {{"m", "'m'"}}},
      {"import { 'string name' as s } from 'm'", {{"m", "'m'"}}},
      {"import from from 'f'", {{"f", "'f'"}}},
      {"import {} from 'empty'", {{"empty", "'empty'"}}},
      {"import j from './j.json' with { type: 'json' }", {{"./j.json", "'./j.json'"}}},
      {"export * from 'a'; export * as b from 'b'; export { c } from 'c'", {{"a", "'a'"}, {"b", "'b'"}, {"c", "'c'"}}},
      {"export { x as 'y' } from 'z'", {{"z", "'z'"}}},
      {"export { a }; export const from = 1; export default from", {}},
      {"import('x'); import(\"y\"); import(`z`)", {{"x", "'x'"}, {"y", "\"y\""}, {"z", "`z`"}}},
      {"import( /* c */ 'x' /* d */ )", {{"x", "'x'"}}},
      {"import('x', { with: { type: 'json' } })", {{"x", "'x'"}}},
      {"import('x',)", {{"x", "'x'"}}},
      {"import\n('x')", {{"x", "'x'"}}},
      // Dynamic imports of anything but one plain literal give nothing.
      {"import(`a${b}`)", {}},
      {"import('a\\x62')", {}},
      {"import('a' + 'b')", {}},
      {"import(('x'))", {}},
      {"import(x)", {}},
      {"import()", {}},
      {"import('x'", {}},
      {"import.meta.resolve('x')", {}},
      // Not the keyword.
      {"a.import('x'); a?.import('y'); a.export * from('z')", {}},
      {"class A { import(x) {} #import = 'x' }", {}},
      // Static specifiers are string values: escapes decode.
      {"import '\\x41\\u0042\\u{43}'", {{"ABC", "'\\x41\\u0042\\u{43}'"}}},
      {"import '\\uD83D\\uDE00.js'", {{"\xF0\x9F\x98\x80.js", "'\\uD83D\\uDE00.js'"}}},
      {"import 'a\\\nb'", {{"ab", "'a\\\nb'"}}},
      {"import '\\'q\\''", {{"'q'", "'\\'q\\''"}}},
      // Offsets are bytes.
      {"const s = '\xC3\xBC\xE2\x9C\x93\xF0\x9F\x8E\x89'; import '\xF0\x9F\x90\x88'",
       {{"\xF0\x9F\x90\x88", "'\xF0\x9F\x90\x88'"}}},
      {"\xEF\xBB\xBFimport 'bom'", {{"bom", "'bom'"}}},
      {"#!/usr/bin/env node\nimport 'x' // import 'y'", {{"x", "'x'"}}},
      {"\xC2\xA0import\xE2\x80\x80'nbsp'", {{"nbsp", "'nbsp'"}}},
  };
  for (const auto& [source, expected] : cases) expect_requests(source, expected);
}

// A slash opens a regular expression or divides, depending on what stands before it. After "if
// (a)" or a function body it opens one; after "(a)", an object literal, "a++" or "a.return" it
// divides. A wrong choice either reports an import inside a pattern or swallows a real one.
TEST(ImportScanner, ImportsInsideOtherTokensAreNotImports) {
  // In the template cases the braces must be counted: the one closing {a: 1} does not end the
  // substitution, so the import after the real end is template text again.
  const std::vector<std::pair<std::string_view, std::vector<Found>>> cases{
      {"const s = \"import a from 'x'\"; import 'y'", {{"y", "'y'"}}},
      {"// import 'x'\n/* import 'y' */ import 'z'", {{"z", "'z'"}}},
      {"const t = `import('x') ${ `import('y') ${'import(\"q\")'}` } `; import 'z'", {{"z", "'z'"}}},
      {"const t = `${ {a: 1}.a }import('x')`; import 'z'", {{"z", "'z'"}}},
      {"const r = /import('x')/; import 'z'", {{"z", "'z'"}}},
      {"const r = /[/]import('x')/; import 'z'", {{"z", "'z'"}}},
      {"if (a) /import('x')/.test(s); import 'z'", {{"z", "'z'"}}},
      {"function f() {}\n/import('x')/.test(s); import 'z'", {{"z", "'z'"}}},
      {"x = a / b; import('y'); c = d / e", {{"y", "'y'"}}},
      {"x = (a) / 2 / import('y')", {{"y", "'y'"}}},
      {"x = {} / 2; import('y') / 3", {{"y", "'y'"}}},
      {"x = a++ / 2; import('y') / 3", {{"y", "'y'"}}},
      {"return typeof /import('x')/; import 'z'", {{"z", "'z'"}}},
      {"x = a.return / 2 / import('y')", {{"y", "'y'"}}},
  };
  for (const auto& [source, expected] : cases) expect_requests(source, expected);
}

TEST(ImportScanner, UnreadableTextYieldsWhatCameBefore) {
  // Closers without an opener are passed over. A lone quote at the end still counts as a request,
  // with an empty specifier and a literal one byte long. After ${ x } the open template goes back
  // to being text, so the import behind it is lost.
  const std::vector<std::pair<std::string_view, std::vector<Found>>> cases{
      // An unterminated string or regular expression ends at its line.
      {"import 'a'; const s = \"open\nimport 'b'", {{"a", "'a'"}, {"b", "'b'"}}},
      {"import 'a'; const r = /open\nimport 'b'", {{"a", "'a'"}, {"b", "'b'"}}},
      // An unterminated comment or template swallows the rest.
      {"import 'a'; /* open import 'b'", {{"a", "'a'"}}},
      {"import 'a'; `open ${ x } import 'b'", {{"a", "'a'"}}},
      {"let = ; import c from 'd'", {{"d", "'d'"}}},
      {"}}}))) import 'after-closers'", {{"after-closers", "'after-closers'"}}},
      {"import", {}},
      {"import '", {{"", "'"}}},
      {"", {}},
  };
  for (const auto& [source, expected] : cases) expect_requests(source, expected);
}

TEST(ImportScanner, ModuleScriptsOfADocument) {
  struct Case {
    std::string_view document;
    // Expected in order of first appearance, with repeats dropped: a, b, then b, c gives a, b, c.
    // Relative, rooted, URL and data specifiers are not bare. A script's text ends at the first
    // closing tag, even inside a string, and a script that is never closed gives nothing. Of two
    // type attributes the first counts.
    std::vector<std::string> bare;
  };
  const std::vector<Case> cases{
      {R"(<script type="module">import a from "./util.js"; import b from "/lib.js";
          import c from "https://cdn.test/c.js"; import React from "react";</script>)",
       {"react"}},
      {R"(<script type="module">import "a"; import "b"</script><script type="module">import "b"; import "c"</script>)",
       {"a", "b", "c"}},
      {"<script type=MODULE>import 'upper'</script>", {"upper"}},
      {"<SCRIPT Type = ' module '>import 'tag-case'</SCRIPT>", {"tag-case"}},
      {"<script type=\"text/babel\">import 'babel'</script><script>import 'plain'</script>", {}},
      {"<scripts type=module>import 'scripts'</scripts>", {}},
      {"<script data-x=\"a>b\" type=\"module\">import 'quoted-gt'</script>", {"quoted-gt"}},
      {"<script type='module' data-x='it\"s>'>import 'single-quoted-gt'</script>", {"single-quoted-gt"}},
      {"<script type=\"module\">import 'open'<script type=module>import 'after'</script>", {"open", "after"}},
      {"<script type=\"module\">import 'unclosed'", {}},
      {"<script type=module>import 'first'</script><script type=module>import 'x'", {"first"}},
      {"<script type=\"text/plain\" type=\"module\">import 'second-type'</script>", {}},
      {"<script data-type=\"module\">import 'data-type'</script>", {}},
      {"<script defer type=module async>import 'flags'</script>", {"flags"}},
      {"<script/type=module>import 'slash'</script>", {"slash"}},
      {"<script type=\"module\" src=\"app.js\"></script>", {}},
      {"<script type=module>const s = '</script>'; import 'late'</script>", {}},
      {"<p>no scripts at all</p>", {}},
      {"<script type=\"module\">import('dyn'); import './rel.js'; import 'data:text/javascript,1'</script>", {"dyn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_specifiers(c.document), c.bare) << c.document;
}

TEST(ImportScanner, UnresolvedLeavesOutLockedImports) {
  const std::string_view document =
      "<script type=module>import 'react'; import 'react-dom/client'; import 'recharts'</script>";
  const protocol::BlobRef blob{"", "text/javascript", 0};
  const std::vector<protocol::ModuleRef> locks{{"react-dom/client", "19.2.0", blob}, {"react@19.2.0", "19.2.0", blob}};
  EXPECT_EQ(unresolved(document, locks), (std::vector<std::string>{"react", "recharts"}));
  EXPECT_EQ(unresolved(document, {}), (std::vector<std::string>{"react", "react-dom/client", "recharts"}));
}

// Sources stitched at random from fragments of every token kind, cut at
// random places: whatever the text, each request's offsets bound a literal
// that opens with a quote, in source order.
TEST(ImportScanner, RequestsAlwaysBoundALiteral) {
  const std::vector<std::string_view> fragments{
      "import a from 'x';", "import('y')", "export * from \"z\"", "export {a} from", "'str\\'", "\"s\\\n\"",
      "`t ${", "}`", "${", "}", "{", "(", ")", "[", "]", "/re[/]x/g", "/", "a / b", "// c\n", "/* c */", "/*",
      "\n", " ", "import", "export", "from", ".", "?.", "if (a)", "return", "=>", "++", "\\u0041", "\xC3\xBC",
      "\xE2\x80\xA8", "\xF0\x9F\x8E\x89", "#!", "\xEF\xBB\xBF", "0.5e3", "\"", "'", "`", "\\",
  };
  // A fixed seed gives the same sources on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto random = [&](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so eight are dropped. The result lies in 0
    // to bound - 1, and bound must not be 0. The first draw is 342300 % 24 = 12, which makes 13
    // pieces.
    return (seed >> 8) % bound;
  };
  std::size_t total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string source;
    const auto pieces = 1 + random(24);
    for (std::uint32_t i = 0; i < pieces; ++i) source += fragments[random(static_cast<std::uint32_t>(fragments.size()))];
    // The new length is at most the old one, so this only cuts, possibly inside a literal or a
    // multi-byte character. The added 1 keeps the bound above 0.
    source.resize(random(static_cast<std::uint32_t>(source.size()) + 1));
    const auto found = requests(source);
    total += found.size();
    std::size_t last_start = 0;
    for (const auto& request : found) {
      // Strictly less, because a literal holds at least its opening quote.
      ASSERT_LT(request.start, request.end) << source;
      ASSERT_LE(request.end, source.size()) << source;
      ASSERT_NE(std::string_view("'\"`").find(source[request.start]), std::string_view::npos) << source;
      ASSERT_GE(request.start, last_start) << source;
      last_start = request.start;
    }
  }
  EXPECT_GT(total, 300u) << "the stitched sources hold too few imports to tell anything";
}

// The scanner against two independent peers, acorn (a full parser of the
// module grammar) and es-module-lexer, over realistic and hostile sources,
// over the peers' own distributed modules and over the first-run scene's
// module table.
TEST(ImportScanner, AgreesWithTwoIndependentPeers) {
  namespace fs = std::filesystem;
  // The paths hang on the working directory, so the test has to be run from the folder that holds
  // import_peers.
  const fs::path peers = fs::current_path() / "import_peers";
  ASSERT_TRUE(fs::exists(peers / "node_modules" / "acorn")) << "run `npm ci` in " << peers << " (dev.sh does)";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(peers / "sources")) files.push_back(entry.path().string());
  std::ranges::sort(files);
  for (const char* shipped : {"node_modules/acorn/dist/acorn.mjs", "node_modules/es-module-lexer/dist/lexer.js"}) {
    files.push_back((peers / shipped).string());
  }
  // Every source of the first-run scene's module table: minified builds.
  std::vector<std::string> table;
  for (const auto& entry : fs::directory_iterator(fs::current_path() / ".." / "first_run" / "modules")) {
    // Resolves the ".." and any links, so the name sent to Node is the final path.
    table.push_back(fs::canonical(entry.path()).string());
  }
  ASSERT_FALSE(table.empty());
  std::ranges::sort(table);
  files.insert(files.end(), table.begin(), table.end());

  std::vector<std::string> argv{"/usr/bin/node", (peers / "scan.mjs").string()};
  argv.insert(argv.end(), files.begin(), files.end());
  process::testing::ChildProcess node(argv);
  ASSERT_TRUE(node.ok());
  const auto output = node.read_all(std::chrono::seconds(60));
  ASSERT_TRUE(output) << "the peers did not finish";

  // Specifiers travel as hex so that spaces or line breaks in them cannot split a line: 7265616374
  // becomes react. An empty one leaves the field unread and gives an empty string.
  auto unhex = [](std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
  };
  // file -> peer -> requests
  std::map<std::string, std::map<std::string, std::vector<Request>>> seen;
  std::string file;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag, peer;
    fields >> tag;
    if (tag == "F") {
      // Later R and E lines belong to this file. It is read up to whitespace, so the paths must
      // hold none to match the names sent.
      fields >> file;
      // Makes an entry even for a file without requests, so the count below covers it.
      seen[file];
    } else if (tag == "R") {
      Request request;
      std::string hex;
      fields >> peer >> request.start >> request.end >> hex;
      request.spec = unhex(hex);
      seen[file][peer].push_back(request);
    } else if (tag == "E") {
      ADD_FAILURE() << file << ": " << line;
    }
  }
  // Needed before the loop, where looking up a file that was not reported would quietly make an
  // empty entry.
  ASSERT_EQ(seen.size(), files.size());

  std::size_t total = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto ours = requests(text);
    total += ours.size();
    for (const auto& peer : {"acorn", "es-module-lexer"}) {
      // A peer that reported nothing for this file gives an empty list, which matches a scan that
      // found nothing.
      const auto& theirs = seen[path][peer];
      EXPECT_EQ(ours, theirs) << path << " against " << peer;
      if (ours != theirs) {
        for (const auto& r : ours) std::cerr << "  ours   " << r.start << ".." << r.end << " " << r.spec << "\n";
        for (const auto& r : theirs) std::cerr << "  theirs " << r.start << ".." << r.end << " " << r.spec << "\n";
      }
    }
  }
  EXPECT_GE(total, 30u) << "the sources hold fewer imports than written";
}

}  // namespace
}  // namespace corvane::host_core::modules
