// The markdown the writer produces means, to two independent readers (the
// cmark-gfm program and markdown-it), the blocks and text of the document it
// was written from. Both sides are reduced to the same structural digest;
// see cmark_digest.py for its form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "corvane/richtext/serialize.hpp"
#include "documents.hpp"
#include "generator.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- our digest

std::string escape_text(const std::string& text) {
  // Keeps a digest entry on one line. The backslash is doubled as well, so a real newline (written
  // \n) stays distinct from a backslash followed by the letter n (written \\n).
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Flattens a run of inlines, dropping the marks, so the comparison covers text and not styling.
// The caller picks what a hard break becomes: a newline in paragraphs, a space in headings and
// table cells, which markdown holds on one line.
std::string inline_text(const std::vector<Inline>& inlines, std::string_view hard_break) {
  std::string out;
  for (const Inline& item : inlines) {
    if (const Text* text = std::get_if<Text>(&item)) {
      for (char c : text->text) out += c == '\n' ? ' ' : c;  // written as spaces
    } else {
      out += hard_break;
    }
  }
  return out;
}

std::string cell_text(const TableCell& cell) {
  std::string out;
  for (std::size_t i = 0; i < cell.content.size(); ++i) {
    // The separator goes in by position, so a block with no text still leaves its space.
    if (i > 0) out += ' ';
    const Block& block = cell.content[i];
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      out += inline_text(p->content, " ");
    } else if (const auto* h = std::get_if<Heading>(&block)) {
      out += inline_text(h->content, " ");
    } else {
      // Blocks other than paragraphs and headings are reduced to their plain text, with newlines
      // turned into spaces because a table cell cannot span lines.
      std::string plain;
      block.plain_text_into(plain);
      for (char c : plain) out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

// Declared ahead because digest_blocks and digest_items call each other to follow nested lists.
void digest_blocks(const std::vector<Block>& blocks, int depth, std::vector<std::string>& lines);

// Serves the three list kinds, whose item types differ. An item sits two spaces inside its list
// and its content two more, hence depth + 2 below: at depth 0 the lines read "list bullet", "
// item", "    paragraph: a".
template <class Items>
void digest_items(const Items& items, int depth, std::vector<std::string>& lines) {
  const std::string pad(2 * depth, ' ');
  for (const auto& item : items) {
    // Has to be decided at compile time, so that item.checked is compiled for task items alone.
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, TaskItem>) {
      lines.push_back(pad + "  item [" + (item.checked ? "x" : " ") + "]");
    } else {
      lines.push_back(pad + "  item");
    }
    digest_blocks(item.content, depth + 2, lines);
  }
}

void digest_blocks(const std::vector<Block>& blocks, int depth, std::vector<std::string>& lines) {
  const std::string pad(2 * depth, ' ');
  for (const Block& block : blocks) {
    if (const auto* p = std::get_if<Paragraph>(&block)) {
      const std::string text = inline_text(p->content, "\n");
      // Markdown has no way to write an empty paragraph, so a reader would never report one.
      if (!text.empty()) lines.push_back(pad + "paragraph: " + escape_text(text));
    } else if (const auto* h = std::get_if<Heading>(&block)) {
      // Levels outside 1 to 3 are pulled to the nearest end before comparing: 0 counts as 1, and 4
      // or 6 as 3.
      const int level = std::clamp<int>(h->level, 1, 3);
      lines.push_back(pad + "heading " + std::to_string(level) + ": " + escape_text(inline_text(h->content, " ")));
    } else if (std::holds_alternative<Rule>(block)) {
      lines.push_back(pad + "rule");
    } else if (const auto* c = std::get_if<CodeBlock>(&block)) {
      // A code block without a language shows "-" in its place, so the line keeps the same shape.
      lines.push_back(pad + "code " + c->language.value_or("-") + ": " + escape_text(c->text));
    } else if (const auto* r = std::get_if<ObjectReference>(&block)) {
      // Markdown has no block of this kind, so the reference is expected to come back as an
      // ordinary paragraph with the text "object:" and the target.
      lines.push_back(pad + "paragraph: object:" + r->target);
    } else if (const auto* q = std::get_if<Blockquote>(&block)) {
      lines.push_back(pad + "quote");
      digest_blocks(q->content, depth + 1, lines);
    } else if (const auto* l = std::get_if<BulletList>(&block)) {
      lines.push_back(pad + "list bullet");
      digest_items(l->content, depth, lines);
    } else if (const auto* o = std::get_if<OrderedList>(&block)) {
      lines.push_back(pad + "list ordered " + std::to_string(o->start));
      digest_items(o->content, depth, lines);
    } else if (const auto* t = std::get_if<TaskList>(&block)) {
      lines.push_back(pad + "list task");
      digest_items(t->content, depth, lines);
    } else if (const auto* table = std::get_if<Table>(&block)) {
      // A table without rows leaves no trace in the digest, not even its "table" line.
      if (table->content.empty()) continue;
      // Rows are padded with empty cells to the width of the widest one. With rows of one and
      // three cells, the first gets two empty cells. Starting from 1 gives a row at least one cell
      // even when all rows are empty.
      std::size_t columns = 1;
      for (const TableRow& row : table->content) columns = std::max(columns, row.content.size());
      lines.push_back(pad + "table");
      for (const TableRow& row : table->content) {
        lines.push_back(pad + "  row");
        for (std::size_t i = 0; i < columns; ++i) {
          const std::string text = i < row.content.size() ? cell_text(row.content[i]) : "";
          lines.push_back(pad + "    cell: " + escape_text(text));
        }
      }
    }
  }
}

std::string digest(const Document& document) {
  std::vector<std::string> lines;
  digest_blocks(document.content, 0, lines);
  std::string out;
  // Ends each line with a newline, the same form independent_digests rebuilds, so the two strings
  // can be compared directly.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// ---------------------------------------------------------------- corpus

const Mark b = Bold{}, i = Italic{}, s = Strike{}, c = Code{};

// Small documents aimed at particular hazards: text that looks like markup, backticks inside code,
// uneven table rows, nested and empty items, and an ordered list that passes from 9 to 10, where
// the marker grows wider. A document's position here is the number used in its file name and in
// failure messages, so inserting one in the middle renumbers those after it.
std::vector<Document> hand_made() {
  return {
      doc({h(1, "Title"), p("plain text"), h(2, "Second"), h(3, "Third")}),
      doc({h(0, "zero"), h(4, "four"), h(6, "six")}),
      doc({Heading{2, {t("a"), br(), t("b", {b})}}}),
      doc({p({t("hello ", {b}), t("world"), t(" x", {i}), t(" and "), t("gone", {s})})}),
      doc({p({t("t", {i, b, link("https://example.com/x")}), t(" then "), t("code", {c})})}),
      doc({p({t("a`b", {c}), t(" "), t("`starts", {c}), t(" "), t("ends`", {c}), t(" "), t("``", {c})})}),
      doc({p("# not a heading"), p("1. not a list"), p("- not an item"), p("+ nor this"), p("> nor a quote"),
           p("= nor a line")}),
      doc({p("snake_case _x x_ *star* [link] <tag> a & b &amp; ~tilde~ `tick` back\\slash")}),
      doc({p("12) paren 3.5 x|y #5 !important (a) {b}")}),
      doc({p({t("line one"), br(), t("line two"), br(), t("3. three")})}),
      doc({p({t("a", {link("a b)")}), t(" "), t("b", {link("/q?x=1&y=(2)")})})}),
      doc({bullets({item("a"), item("b"), item("c")})}),
      doc({bullets({item({p("a"), p("c")}), item("b")})}),
      doc({ordered(9, {item("nine"), item({p("ten"), p("more")})}), p("after")}),
      doc({ordered(0, {item("zero")}), tasks({task(false, "open"), task(true, "done")})}),
      doc({tasks({task(true, "a"), TaskItem{false, {p("b"), p("second")}}}), bullets({item("plain")})}),
      doc({bullets({item({p("outer"), bullets({item("inner"), item({p("deep"), ordered(3, {item("x")})})})})})}),
      doc({bullets({item(std::vector<Block>{}), item("after empty")})}),
      doc({quote({p("quoted"), p("two")}), quote({quote({p("nested")})})}),
      doc({quote({bullets({item({p("a"), p("b")}), item("c")}), code("x = 1", "py")})}),
      doc({code("let a = 1;\nlet b = 2;", "js"), code("a ``` b\n````", "md"), code(""), code("trailing\n")}),
      doc({bullets({item({p("code below"), code("  indented\n\n  after blank", "sh")})})}),
      doc({rule(), p("between"), rule()}),
      doc({Table{{row({cell("x"), cell("y")}), row({cell("1")})}}}),
      doc({Table{{row({cell("a|b"), TableCell{false, {p({t("c|d", {c})})}}}),
                  row({TableCell{false, {p({t("bold", {b}), t(" x")})}}, cell("")})}}}),
      doc({Table{{row({cell("one")}), row({cell("1"), cell("2"), cell("3")})}}}),
      doc({ref("obj_1"), p("text"), ref("obj-2")}),
      doc({p({t("a "), t(" b ", {b}), t(" c")})}),
      doc({p({t("x", {b}), t("y", {b, i}), t("z", {b})}), p({t("u", {b, i}), t("v", {i})})}),
      doc({p("\u00e9t\u00e9 \u65e5\u672c \u03a9_\u03a9 caf\u00e9_")}),
      doc({bullets({item({p({t("a"), br(), t("b")})}), item({quote({p("q")})})}), h(1, "end")}),
      doc({ordered(1, {item({p("first"), tasks({task(true, "nested task")})})}), p({t("last", {s, b})})}),
      // Shapes that used to change on every round trip.
      doc({p({t("  ", {c})}), code("a\uFFFDb"), p("<div>\uFFFD</div>")}),
      doc({p({t("x", {link("*"), i}), t(" "), t("_", {link("~~")}), t(" "), t("y", {s}), t(" "), t("z", {link("<x")}),
              t(" "), t("w", {link("a&amp;b\\c\t")})})}),
      doc({p({t("\\|", {c}), t("*`*", {i, c})}), h(1, "a #"), h(2, "# #"), h(3, "#")}),
      doc({code("x", "a`b"), code("y", "c\\d"), code("z", "~x"), code("~~~\n```", "q")}),
      doc({p({t("a", {b, i}), t(" b", {i})}), p({t("a", {b}), t("b", {b, i}), t("c", {i})}),
           p({t("x"), t("!", {s}), t("y")}), p({t("a", {i}), t("!"), t("b", {i})})}),
      doc({bullets({item({p("a"), bullets({item({bullets({item(std::vector<Block>{})}), p("?")})})})})}),
      doc({p("    a"), p({t("a "), br(), t(" b\t")}), p({t("x!"), t("y", {link("u")})})}),
      doc({bullets({item({tasks({task(true, "a")})}), item({rule(), p("x")})})}),
  };
}

// ---------------------------------------------------------------- running

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty PATH entries are skipped, and a file counts only if this process may execute it.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Beside this file; ctest also runs the tests from this folder.
fs::path script_path(const std::string& script) {
  // __FILE__ holds the path as the compiler was given it, which may be relative or no longer exist
  // at run time, so two fallbacks follow. Neither of them is checked for existence.
  const fs::path beside = fs::path(__FILE__).parent_path() / script;
  if (fs::exists(beside)) return beside;
  if (const char* source = std::getenv("CORVANE_SOURCE_DIR")) {
    return fs::path(source) / "richtext" / "tests" / script;
  }
  return fs::current_path() / script;
}

// Runs a digest script over `folder`; the digests by file name.
std::map<std::string, std::string> independent_digests(const std::string& python, const std::string& script,
                                                       const fs::path& folder) {
  // The single quotes keep a path containing spaces as one shell argument.
  const std::string command = python + " '" + script_path(script).string() + "' '" + folder.string() + "'";
  std::map<std::string, std::string> digests;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty map makes the caller fail at its first document, which then has no digest.
  if (pipe == nullptr) return digests;
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Called after the output has been read to its end, since it waits for the script to exit. A bad
  // status records a failure but does not stop the parsing, so whatever was printed is still
  // compared.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "the digest script failed";
  std::stringstream lines(output);
  std::string line, current;
  while (std::getline(lines, line)) {
    // A line such as "=== doc0003.md" opens the digest of that file; the lines up to the next such
    // header belong to it.
    if (line.rfind("=== ", 0) == 0) {
      current = line.substr(4);
      // Creates the entry even if no lines follow, so a document with an empty digest is found
      // rather than reported as missing.
      digests[current];
    } else {
      // getline strips the newline, so it is put back to match the form digest produces.
      digests[current] += line + "\n";
    }
  }
  return digests;
}

// The lines around the first line where the digests part.
std::string first_difference(const std::string& ours, const std::string& theirs) {
  auto split = [](const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::vector<std::string> a = split(ours), b = split(theirs);
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  auto window = [&](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t k = at > 3 ? at - 3 : 0; k < lines.size() && k < at + 4; ++k) out += lines[k] + "\n";
    return out;
  };
  return "--- ours, from line " + std::to_string(at + 1) + "\n" + window(a) + "--- theirs\n" + window(b);
}

// Writes the corpus, reads it with the digest script and compares.
void check_agreement(const std::string& python, const std::string& script) {
  std::vector<Document> corpus = hand_made();
  const std::size_t hand_made_count = corpus.size();
  // Runs until 200 generated documents are accepted, not for 200 seeds. Skipped seeds leave no gap
  // in the corpus, so a document's number does not by itself give its seed.
  for (std::uint64_t seed = 1; corpus.size() < hand_made_count + 200; ++seed) {
    Document generated = canonical_document(seed);
    // cmark-gfm sees no task marker inside a block quote.
    if (!has_quoted_task_list(generated)) corpus.push_back(std::move(generated));
  }

  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path folder = fs::temp_directory_path() / ("richtext-peer-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::vector<std::string> names;
  for (std::size_t n = 0; n < corpus.size(); ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "doc%04zu.md", n);
    // Kept at the same index as the corpus, which is how a digest is matched to its document
    // later.
    names.emplace_back(name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script reads it. Binary mode leaves the newlines as written.
    std::ofstream(folder / name, std::ios::binary) << serialize::to_markdown(corpus[n]) << "\n";
  }
  // One run of the script covers the whole folder. The files can go right after it, because a
  // failure message writes the markdown anew from the document.
  const std::map<std::string, std::string> theirs = independent_digests(python, script, folder);
  fs::remove_all(folder);

  int mismatches = 0;
  // Stops after five mismatches, so one fault shared by many documents does not flood the log.
  for (std::size_t n = 0; n < corpus.size() && mismatches < 5; ++n) {
    const auto found = theirs.find(names[n]);
    // ASSERT_NE returns from the enclosing function, which is why check_agreement has to return
    // void.
    ASSERT_NE(found, theirs.end()) << names[n] << " has no digest";
    const std::string ours = digest(corpus[n]);
    if (found->second != ours) {
      ++mismatches;
      ADD_FAILURE() << (n < hand_made_count ? "hand-made document " : "generated document ") << n
                    << "\n--- markdown\n" << serialize::to_markdown(corpus[n]) << "\n"
                    << first_difference(ours, found->second);
    }
  }
}

// cmark-gfm, the reference reader of GFM (and the reader behind
// from_markdown), through its own program.
TEST(CmarkAgreement, WrittenMarkdownMeansTheSameBlocksAndText) {
  if (!on_path("cmark-gfm")) GTEST_SKIP() << "cmark-gfm is not installed";
  if (!on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  check_agreement("python3", "cmark_digest.py");
}

// markdown-it, a reader written apart from cmark-gfm, through Debian's
// Python packages (so the system Python, not one first on PATH).
TEST(MarkdownItAgreement, WrittenMarkdownMeansTheSameBlocksAndText) {
  // Named by its full path for both the probe and the run, so the interpreter that passed the
  // import check is the one that runs the script.
  const std::string python = "/usr/bin/python3";
  // Tries the imports themselves. A missing interpreter and a missing package both give a nonzero
  // status, and either one skips the test.
  if (std::system((python + " -c 'import markdown_it, mdit_py_plugins.tasklists' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "markdown-it for Python is not installed";
  check_agreement(python, "markdown_it_digest.py");
}

}  // namespace
}  // namespace corvane::richtext
