/*
 * Tests edits to a TOML text that must leave the rest of it byte for byte as it was. Fixed cases
 * pin down parsing, the kinds of paths, removal, appending and quoting; a seeded generator then
 * sends 400 made-up documents through the same check. Both meet in round_trip, which puts our two
 * tables in, does so a second time, and takes them out, so what it returns should be the starting
 * text less any entry of ours.
 */
#include "corvane/adapter_codex/toml_document.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corvane/file/unicode_text.hpp"

namespace corvane::adapter_codex::toml_document_test {
namespace {

// Parses text that a test expects to be valid. The error is read only when there is one, since
// gtest evaluates the streamed message only on failure; the caller then goes on with an empty
// document.
TomlDocument parsed(std::string text) {
  auto document = TomlDocument::parse(std::move(text));
  EXPECT_TRUE(document) << document.error();
  return document ? std::move(*document) : TomlDocument();
}

const TomlTable kServer{
    .path = {"mcp_servers", "corvane"},
    .members = {{"command", std::string("/opt/corvane")}, {"args", std::vector<std::string>{"mcp", "-x"}}},
};
// The last key holds slashes, dots and colons, so it can stand in a header only in quotes.
const TomlTable kTrust{
    .path = {"hooks", "state", "/home/p/.codex/hooks.json:stop:0:0"},
    .members = {{"trusted_hash", std::string("sha256:00")}},
};
const std::vector<TomlPath> kOurs = {kServer.path, kTrust.path};

// Appends our two tables, then takes them out again.
std::string round_trip(const std::string& text, std::string* installed = nullptr) {
  const TomlDocument original = parsed(text);
  const std::vector<TomlTable> append = {kServer, kTrust};
  // One call both removes and appends: what stands at the paths in kOurs is taken out, so an older
  // entry of ours is replaced rather than doubled.
  auto added = original.edited(kOurs, append);
  EXPECT_TRUE(added) << added.error() << "\n" << text;
  if (!added) return {};
  if (installed) *installed = added->text();
  EXPECT_EQ(added->string_at({"mcp_servers", "corvane", "command"}), "/opt/corvane") << text;
  EXPECT_EQ(added->string_at({"hooks", "state", kTrust.path.back(), "trusted_hash"}), "sha256:00") << text;
  auto again = added->edited(kOurs, append);
  EXPECT_TRUE(again && again->text() == added->text()) << "appending twice differs:\n" << text;
  auto taken = added->edited(kOurs, {});
  EXPECT_TRUE(taken) << taken.error();
  return taken ? taken->text() : std::string();
}

TEST(TomlDocument, ParseErrorsNameTheLine) {
  const auto broken = TomlDocument::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("(line 2, column"), std::string::npos) << broken.error();
}

TEST(TomlDocument, KindsOfWhatAPathNames) {
  // A table needs no header of its own to count as one: dotted.inner makes dotted a table, and
  // [only.through.children] does the same for only and only.through. Absent covers a key that was
  // not written as well as a path that runs on through a plain value, such as top.below with top =
  // 1.
  const TomlDocument document = parsed(R"(top = 1
dotted.inner = 2
inline = { a = { b = 1 } }
[[many]]
x = 1
[explicit]
[only.through.children]
)");
  struct Case {
    TomlPath path;
    TomlKind kind;
  };
  const std::vector<Case> cases = {
      {{"top"}, TomlKind::other_value},
      {{"dotted"}, TomlKind::table},
      {{"inline"}, TomlKind::inline_table},
      {{"inline", "a"}, TomlKind::inline_table},
      {{"inline", "a", "b"}, TomlKind::other_value},
      {{"many"}, TomlKind::array_of_tables},
      {{"explicit"}, TomlKind::table},
      {{"only"}, TomlKind::table},
      {{"only", "through"}, TomlKind::table},
      {{"nothing"}, TomlKind::absent},
      {{"top", "below"}, TomlKind::absent},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& key : c.path) name += key + ".";
    EXPECT_EQ(document.kind(c.path), c.kind) << name;
  }
}

// Every form in which an entry can be written is taken out whole, with its
// sub-tables, and nothing else: not a key that merely begins alike, not a
// header inside a multi-line string.
TEST(TomlDocument, TakesAnEntryOutInEveryForm) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"its own header with a sub-table",
       "a = 1\n\n[mcp_servers.corvane]\ncommand = \"x\"\n\n[mcp_servers.corvane.env]\nK = \"v\"\n\n[b]\nc = 2\n",
       "a = 1\n\n[b]\nc = 2\n"},
      {"quoted and spaced header",
       "[ \"mcp_servers\" . 'corvane' ] # ours\ncommand = \"x\"\n[other]\n", "[other]\n"},
      {"an array of tables below it", "[mcp_servers.corvane]\n[[mcp_servers.corvane.tools]]\nn = 1\n[z]\n",
       "[z]\n"},
      {"dotted keys under the parent",
       "[mcp_servers]\nother.command = \"o\"\ncorvane.command = \"x\"\ncorvane.args = [\n  \"a\", # one\n]\n",
       "[mcp_servers]\nother.command = \"o\"\n"},
      {"an inline table under the parent", "[mcp_servers]\ncorvane = { command = \"x\", env = { K = \"v\" } }\n",
       "[mcp_servers]\n"},
      {"dotted keys at the top", "mcp_servers.corvane.command = \"x\"\nmcp_servers.keep.command = \"y\"\n",
       "mcp_servers.keep.command = \"y\"\n"},
      {"a look-alike in a multi-line string",
       "s = \"\"\"\n[mcp_servers.corvane]\ncommand = 1\"\"\"\n[mcp_servers.corvane]\ncommand = \"x\"\n",
       "s = \"\"\"\n[mcp_servers.corvane]\ncommand = 1\"\"\"\n"},
      {"keys that only begin alike",
       "[mcp_servers.corvane_two]\nc = 1\n[mcp_servers.\"corvane.x\"]\nc = 2\n[mcp_servers.corvane]\nc = 3\n",
       "[mcp_servers.corvane_two]\nc = 1\n[mcp_servers.\"corvane.x\"]\nc = 2\n"},
      {"comments after its keys stay", "[mcp_servers.corvane]\nc = 1\n# about b\n[b]\n", "# about b\n[b]\n"},
      {"a header whose keys were escaped", "[\"mcp_\\u0073ervers\".\"corv\\u0061ne\"]\nc = 1\n", ""},
  };
  const std::vector<TomlPath> remove = {{"mcp_servers", "corvane"}};
  for (const Case& c : cases) {
    const TomlDocument document = parsed(c.before);
    auto edited = document.edited(remove, {});
    ASSERT_TRUE(edited) << c.name << ": " << edited.error();
    EXPECT_EQ(edited->text(), c.after) << c.name;
  }
}

// An entry below an inline table or an array is not ours to take out: the
// edit passes it over and says so by leaving the text alone.
TEST(TomlDocument, PassesOverEntriesInsideValues) {
  // In the first text the entry is part of an inline value; in the second the header belongs to
  // the last element of the array mcp_servers. The edit must still succeed in both, not report an
  // error.
  for (const std::string text : {"mcp_servers = { corvane = { command = \"x\" } }\n",
                                 "[[mcp_servers]]\n[mcp_servers.corvane]\ncommand = \"x\"\n"}) {
    const TomlDocument document = parsed(text);
    const std::vector<TomlPath> remove = {{"mcp_servers", "corvane"}};
    auto edited = document.edited(remove, {});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(edited->text(), text);
  }
}

// What is appended sits after everything, separated by one blank line, in
// the text's own line ending; taking it out gives the text back.
TEST(TomlDocument, AppendsAndTakesBackByteForByte) {
  struct Case {
    const char* name;
    std::string text;
    std::string installed;
  };
  const std::string ours =
      "[mcp_servers.corvane]\ncommand = \"/opt/corvane\"\nargs = [\"mcp\", \"-x\"]\n\n"
      "[hooks.state.\"/home/p/.codex/hooks.json:stop:0:0\"]\ntrusted_hash = \"sha256:00\"\n";
  std::string crlf_ours;
  for (const char c : ours) crlf_ours += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Empty text gets no separator, but text of white space only does. When the text lacks a final
  // line break, the appended part lacks it too: a = 1 is followed by a blank line and our tables
  // without their last newline, and taking them out gives a = 1 with no newline again. A lone
  // [hooks] is the person's and stays, although our trust table sits beneath it.
  const std::vector<Case> cases = {
      {"empty", "", ours},
      {"a line", "a = 1\n", "a = 1\n\n" + ours},
      {"no final line break", "a = 1", "a = 1\n\n" + ours.substr(0, ours.size() - 1)},
      {"a comment without a line break", "# just this", "# just this\n\n" + ours.substr(0, ours.size() - 1)},
      {"blank lines at the end", "a = 1\n\n\n", "a = 1\n\n\n\n" + ours},
      {"white space only", " \n\t\n", " \n\t\n\n" + ours},
      {"CRLF", "a = 1\r\n[t]\r\nb = 2\r\n", "a = 1\r\n[t]\r\nb = 2\r\n\r\n" + crlf_ours},
      {"a table last", "[t]\nb = 2\n", "[t]\nb = 2\n\n" + ours},
      {"an empty table two above ours", "[hooks]\n", "[hooks]\n\n" + ours},
  };
  for (const Case& c : cases) {
    std::string installed;
    EXPECT_EQ(round_trip(c.text, &installed), c.text) << c.name;
    EXPECT_EQ(installed, c.installed) << c.name;
  }
}

// Keys and strings from paths may hold anything; they read back as written,
// bytes that are not UTF-8 as U+FFFD.
TEST(TomlDocument, QuotesAnyTextSoItReadsBack) {
  const std::vector<std::string> texts = {
      "plain", "with \"quotes\" and \\backslashes\\", "line\nbreaks\r\nand\ttabs", std::string("nul\0byte", 8),
      "\x7f\x1b\x01", "caf\xC3\xA9 \xE2\x80\x94", "not utf-8: \xFF\xFE",
  };
  for (const std::string& text : texts) {
    // The k and the space before each text make a key that has to be quoted, so key and value both
    // go through escaping.
    const TomlDocument document = parsed(toml_key("k " + text) + " = " + toml_quoted(text) + "\n");
    const std::string valid = file::unicode_text::lossy_utf8(text);
    EXPECT_EQ(document.string_at({"k " + valid}), valid) << text;
  }
  EXPECT_EQ(toml_key("bare-key_1"), "bare-key_1");
  EXPECT_EQ(toml_key(""), "\"\"");
}

// Random documents of every shape TOML allows: appending our tables and
// taking them out again gives each back byte for byte.
class RandomToml {
 public:
  explicit RandomToml(unsigned seed) : random_(seed) {}

  // Builds the next document from top to bottom, since root keys have to come before the first
  // header. Only the text and the line ending start afresh; the random engine and the name counter
  // run on from call to call.
  std::string document() {
    eol_ = chance(4) ? "\r\n" : "\n";
    out_.clear();
    for (int n = pick(0, 4); n > 0; --n) statement_line();
    // Where a server of our name goes, in one document out of four: 0 as dotted keys at the top, 1
    // as tables of its own, 2 as an inline table at the end; -1 means none.
    const int ours_at = chance(4) ? pick(0, 2) : -1;
    // With place 2 no dotted mcp_servers keys may come first: the [mcp_servers] header written
    // later would define that table a second time, which TOML forbids.
    if ((chance(3) && ours_at != 2) || ours_at == 0) {
      // mcp_servers written as dotted keys at the top, ours among them.
      line("mcp_servers." + fresh("s") + ".command = " + basic_string());
      if (ours_at == 0) line("mcp_servers.corvane.command = \"old\"");
    }
    for (int n = pick(0, 6); n > 0; --n) {
      table();
      // n counts down, so 1 is the last round. When no tables were picked, the loop does not run
      // and our server is not written.
      if (ours_at == 1 && n == 1) {
        // The person's own server of our name, with a sub-table.
        line("[mcp_servers.corvane]");
        statement_line();
        line("[mcp_servers.corvane.env]");
        statement_line();
      }
    }
    if (ours_at == 2) line("[mcp_servers]" + eol_ + "corvane = { command = \"old\", args = [] }");
    if (chance(2)) trivia();
    if (chance(4) && out_.ends_with(eol_)) out_.resize(out_.size() - eol_.size());
    return out_;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  // The counter makes each name new, which keeps the documents valid, as TOML rejects a key
  // defined twice.
  std::string fresh(std::string_view stem) { return std::string(stem) + std::to_string(++names_); }
  void line(const std::string& text) { out_ += text + eol_; }

  void trivia() {
    switch (pick(0, 3)) {
      case 0: line(""); break;
      case 1: line("# a comment [mcp_servers.corvane] \"\"\" '''"); break;
      case 2: line("   \t"); break;
      default: line("  # indented comment");
    }
  }

  std::string key() {
    switch (pick(0, 3)) {
      case 0: return fresh("k");
      case 1: return "\"" + fresh("quoted key ") + " \\\" \\u00e9\"";
      case 2: return "'" + fresh("literal.key ") + "'";
      default: return fresh("dotted") + " . " + fresh("part");
    }
  }

  std::string basic_string() { return "\"text with # and \\\" and \\n and [brackets] \\u00e9\""; }

  std::string value(int depth) {
    // Arrays and inline tables occur only at depths 0 and 1: at depth 2 the pick stops at 8, which
    // ends the recursion.
    switch (pick(0, depth > 1 ? 8 : 11)) {
      case 0: return std::to_string(pick(-1000, 1000));
      case 1: return chance(2) ? "nan" : "-3.5e2";
      case 2: return "true";
      case 3: return "1979-05-27 07:32:00Z";
      case 4: return basic_string();
      case 5: return "'C:\\literal # not a comment'";
      // Neither the line that looks like our header nor the pair of quotes ends the string; the
      // backslash at the line's end joins it to the next.
      case 6: return "\"\"\"" + eol_ + "multi [mcp_servers.corvane]" + eol_ + eol_ + "# not a comment \\" + eol_ +
                     "  continued \"\" \"\"\"";
      // Of the four closing quotes the first still belongs to the string.
      case 7: return "'''" + eol_ + "[hooks.state.\"x\"]" + eol_ + "trusted_hash = 1''''";
      case 8: return "0xff_ee";
      case 9: {
        std::string array = "[";
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) {
          array += (chance(2) ? eol_ + "  " : std::string(" ")) + value(depth + 1) + ",";
          if (chance(3)) array += " # inside" + eol_;
        }
        return array + (chance(2) ? eol_ : std::string()) + "]";
      }
      default: {
        std::string table = "{";
        const int n = pick(0, 3);
        for (int i = 0; i < n; ++i) table += (i > 0 ? ", " : " ") + fresh("i") + " = " + value(depth + 1);
        return table + " }";
      }
    }
  }

  void statement_line() {
    if (chance(2)) trivia();
    std::string text = key() + (chance(2) ? " = " : "=") + value(0);
    if (chance(3)) text += "   # trailing";
    line(text);
  }

  std::string header_path() {
    switch (pick(0, 9)) {
      case 0: return "mcp_servers." + fresh("server");
      case 1: return "hooks.state.\"/elsewhere/hooks.json:stop:" + std::to_string(++names_) + ":0\"";
      case 2: return "mcp_servers.corvane_" + fresh("like");
      case 3: return "\"" + fresh("quoted table ") + "\" . " + fresh("inner");
      case 4: return " " + fresh("spaced") + " . '" + fresh("lit") + "' ";
      default: return fresh("table");
    }
  }

  void table() {
    if (chance(2)) trivia();
    const bool array = chance(6);
    line((array ? "[[" + fresh("array") + "]]" : "[" + header_path() + "]") + (chance(3) ? " # header" : ""));
    for (int n = pick(0, 4); n > 0; --n) statement_line();
    if (chance(4)) trivia();
  }

  std::mt19937 random_;
  std::string eol_;
  std::string out_;
  int names_ = 0;
};

TEST(TomlDocument, RandomDocumentsComeBackByteForByte) {
  // The fixed seed makes a run repeatable on one standard library; how the distribution maps
  // numbers is up to the implementation, so another may give other documents.
  RandomToml random(20240611);
  for (int i = 0; i < 400; ++i) {
    const std::string text = random.document();
    auto document = TomlDocument::parse(text);
    ASSERT_TRUE(document) << "the generator wrote no TOML: " << document.error() << "\n" << text;
    // A server of our name the person wrote is replaced, and then gone.
    auto without = document->edited(std::vector<TomlPath>{kServer.path}, {});
    ASSERT_TRUE(without) << without.error() << "\n" << text;
    ASSERT_EQ(without->kind(kServer.path), TomlKind::absent) << text;
    const bool had_ours = document->kind(kServer.path) != TomlKind::absent;
    if (!had_ours) {
      EXPECT_EQ(without->text(), text);
    }
    std::string installed;
    // Compared with the text less the person's own server, as round_trip takes that entry out when
    // it puts ours in. For a document without one, that is the text itself.
    ASSERT_EQ(round_trip(text, &installed), without->text()) << "document " << i;
    // A text that held our server loses it in the edit, so it is no longer a prefix of the result.
    if (!had_ours && (text.empty() || text.ends_with('\n'))) {
      EXPECT_TRUE(installed.starts_with(text)) << "document " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::adapter_codex::toml_document_test
