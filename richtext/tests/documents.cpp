/*
 * Turns documents into compact one-line text for test failure messages. A document is written as
 * its list of blocks, each block by its type, and inlines with their marks innermost. Blocks that
 * contain blocks call back into the list writer, so the recursion follows the nesting of the
 * document and uses the call stack.
 */
#include "documents.hpp"

namespace corvane::richtext::testing {

namespace {

// Joins several lambdas into one visitor. The using declaration puts their call operators into a
// single overload set, from which std::visit picks by type; a variant alternative that no lambda
// accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers that do not deduce an aggregate's arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Wraps text in double quotes and escapes what would blur its limits: a"b followed by a line break
// comes out as "a\"b\n". Other bytes pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + '"';
}

std::string describe_mark(const Mark& mark) {
  // std::visit needs the same return type from all the lambdas, so those returning a literal name
  // std::string explicitly.
  return std::visit(Overloaded{
                        [](const Bold&) -> std::string { return "b"; },
                        [](const Italic&) -> std::string { return "i"; },
                        [](const Strike&) -> std::string { return "s"; },
                        [](const Code&) -> std::string { return "c"; },
                        [](const Link& l) { return "a=" + l.href; },
                    },
                    mark);
}

// An empty list still prints as [], so an item without blocks stays visible.
std::string describe_blocks(const std::vector<Block>& blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(blocks[i]);
  }
  return out + "]";
}

}  // namespace

std::string describe(const std::vector<Inline>& inlines) {
  std::string out;
  for (const Inline& item : inlines) {
    // Every inline writes at least two characters, even an empty text, so an empty string here
    // means that nothing came before.
    if (!out.empty()) out += ' ';
    if (const Text* text = std::get_if<Text>(&item)) {
      out += quoted(text->text);
      // Marks follow the text in stored order, as in "x"{b,i}. Two texts whose marks differ only
      // in order therefore print differently.
      if (!text->marks.empty()) {
        out += '{';
        for (std::size_t i = 0; i < text->marks.size(); ++i) {
          if (i > 0) out += ',';
          out += describe_mark(text->marks[i]);
        }
        out += '}';
      }
    } else {
      out += "<br>";
    }
  }
  return out;
}

// Block is cast to its variant base for std::visit. A code block without a language shows "-" in
// its place.
std::string describe(const Block& block) {
  return std::visit(
      Overloaded{
          [](const ObjectReference& r) { return "ref(" + r.target + ")"; },
          [](const Paragraph& p) { return "p(" + describe(p.content) + ")"; },
          [](const Heading& h) { return "h" + std::to_string(h.level) + "(" + describe(h.content) + ")"; },
          [](const BulletList& l) {
            // Items need no separator since each brings its own brackets: two items print as
            // ul([p("a")][p("b")]).
            std::string out = "ul(";
            for (const auto& i : l.content) out += describe_blocks(i.content);
            return out + ")";
          },
          [](const OrderedList& l) {
            std::string out = "ol" + std::to_string(l.start) + "(";
            for (const auto& i : l.content) out += describe_blocks(i.content);
            return out + ")";
          },
          [](const TaskList& l) {
            std::string out = "tasks(";
            // The state of the box stands before the item's bracket, x for checked and o for open.
            for (const auto& i : l.content) out += (i.checked ? "x" : "o") + describe_blocks(i.content);
            return out + ")";
          },
          [](const Blockquote& q) { return "quote" + describe_blocks(q.content); },
          [](const CodeBlock& c) { return "code[" + c.language.value_or("-") + "](" + quoted(c.text) + ")"; },
          [](const Rule&) -> std::string { return "rule"; },
          [](const Table& t) {
            // Braces enclose a row and H marks a header cell, so a header a above a plain b prints
            // as table({H[p("a")]}{[p("b")]}).
            std::string out = "table(";
            for (const auto& r : t.content) {
              out += "{";
              for (const auto& c : r.content) out += (c.header ? "H" : "") + describe_blocks(c.content);
              out += "}";
            }
            return out + ")";
          },
      },
      static_cast<const BlockVariant&>(block));
}

std::string describe(const Document& document) {
  std::string out = describe_blocks(document.content);
  // Only stored ids are shown. This tells a document that stores legacy-0 from one whose id is
  // merely generated.
  if (!document.block_ids.empty()) {
    out += " ids:";
    for (const auto& id : document.block_ids) out += " " + id;
  }
  return out;
}

}  // namespace corvane::richtext::testing
