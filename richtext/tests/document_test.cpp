/*
 * Checks the rich text document model: which documents are valid, how blocks get their ids, how
 * edits change a document and are derived from two documents, and what plain text comes out. Many
 * tests are tables of named cases run by one loop at the end, which passes the case name to the
 * failure message. Blocks are built with the short constructors of documents.hpp, while the broad
 * check on pairs of documents starts from generated ones. Edits are tested in both directions:
 * applied to a document to get the expected result, and computed from two documents, then applied
 * to reach the second.
 */
#include "corvane/richtext/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <ranges>

#include "documents.hpp"
#include "generator.hpp"

namespace corvane::richtext {
namespace {

using namespace testing;

// Short names keep the case tables below readable; the loops compare them with the kind of the
// returned error.
const DocumentError::Kind nested = DocumentError::Kind::nested_object_reference;
const DocumentError::Kind addresses = DocumentError::Kind::bad_block_addresses;
const DocumentError::Kind unknown = DocumentError::Kind::unknown_block_address;
const DocumentError::Kind incomplete = DocumentError::Kind::incomplete_reading_order;
const DocumentError::Kind unknown_in_order = DocumentError::Kind::unknown_block_in_reading_order;
const DocumentError::Kind too_deep = DocumentError::Kind::nested_too_deep;
const DocumentError::Kind table_in_table = DocumentError::Kind::table_in_table;

// `inner` inside `depth` block quotes.
Block quoted(std::size_t depth, Block inner = p("x")) {
  // Each pass wraps what was built so far, so a depth of 2 gives a quote in a quote around the
  // block, and a depth of 0 returns it unchanged.
  for (std::size_t i = 0; i < depth; ++i) inner = quote({std::move(inner)});
  return inner;
}

// `inner` inside `depth` nested bullet items.
Block listed(std::size_t depth, Block inner = p("x")) {
  // A pass adds both a list and an item, yet the pair counts as one nesting level: the Validate
  // cases expect max_nesting - 1 of these around a table to be valid.
  for (std::size_t i = 0; i < depth; ++i) inner = bullets({item({std::move(inner)})});
  return inner;
}

// A one-cell table whose cell holds `inner`.
Block boxed(Block inner) { return Table{{row({TableCell{false, {std::move(inner)}}})}}; }

// Sentences are compared whole, so a reworded message, or another number in the nesting one, fails
// here until the table follows.
TEST(Document, ErrorSentences) {
  struct Case {
    DocumentError::Kind kind;
    std::string_view sentence;
  };
  const Case cases[] = {
      {nested, "object references must be top-level addressed blocks"},
      {addresses, "document block addresses must be nonempty, unique and match its blocks"},
      {unknown, "unknown block address"},
      {incomplete, "reading order must name every block exactly once"},
      {unknown_in_order, "unknown block in reading order"},
      {too_deep, "quotes, lists and tables nest at most 20 levels deep in a document"},
      {table_in_table, "a table cell holds no table; tables do not nest"},
  };
  for (const Case& c : cases) EXPECT_EQ(DocumentError{c.kind}.message(), c.sentence);
}

TEST(Document, EmptyIsOneEmptyParagraphWithoutIds) {
  // Not the same as Document{}, which holds no block at all; this one holds a single paragraph
  // without inlines.
  const Document empty = Document::empty();
  EXPECT_EQ(empty, doc({p()}));
  EXPECT_TRUE(empty.block_ids.empty());
  // The id is worked out on request from the block's position. Asking for it leaves block_ids
  // empty, as the line before shows.
  EXPECT_EQ(empty.ids(), std::vector<std::string>{"legacy-0"});
  EXPECT_TRUE(empty.validate().has_value());
}

TEST(Document, IdsAreOwnOrGenerated) {
  // One id is given per block, so no blocks means no ids, not a first generated one. Generated ids
  // count from 0: the third block is legacy-2.
  EXPECT_TRUE(Document{}.ids().empty());
  EXPECT_EQ(doc({p("a"), p("b"), p("c")}).ids(), (std::vector<std::string>{"legacy-0", "legacy-1", "legacy-2"}));
  EXPECT_EQ(doc({p("a"), p("b")}, {"x", "y"}).ids(), (std::vector<std::string>{"x", "y"}));
}

TEST(Document, ReferencesAreTopLevelTargetsInOrder) {
  const Document document = doc({ref("o1"), p("a"), ref("o2")});
  std::vector<std::string> targets;
  // Gathered into a vector so that one comparison covers the number of targets, their order and
  // the skipped paragraph between them.
  for (const std::string& target : document.references()) targets.push_back(target);
  EXPECT_EQ(targets, (std::vector<std::string>{"o1", "o2"}));
}

TEST(Document, Validate) {
  struct Case {
    const char* name;
    Document document;
    // No value means the document must be valid.
    std::optional<DocumentError::Kind> error;
  };
  // Documents with two faults pin the order of the checks: depth first, then references, then ids.
  // A quoted reference with repeated ids therefore reports the reference, and one that is also too
  // deep reports the depth. An empty list still takes up a level: placed inside max_nesting quotes
  // it is one level too many, although it holds nothing.
  const Case cases[] = {
      {"no blocks", Document{}, std::nullopt},
      {"top-level reference", doc({ref("o")}), std::nullopt},
      {"reference in quote", doc({quote({ref("o")})}), nested},
      {"reference in bullet item", doc({bullets({item({p("a"), ref("o")})})}), nested},
      {"reference in ordered item", doc({ordered(3, {item({ref("o")})})}), nested},
      {"reference in task item", doc({tasks({TaskItem{true, {ref("o")}}})}), nested},
      {"reference in table cell", doc({Table{{row({cell("a"), TableCell{false, {ref("o")}}})}}}), nested},
      {"reference deep inside", doc({quote({bullets({item({quote({ref("o")})})})})}), nested},
      {"ids match", doc({p("a"), p("b")}, {"x", "y"}), std::nullopt},
      {"fewer ids than blocks", doc({p("a"), p("b")}, {"x"}), addresses},
      {"more ids than blocks", doc({p("a")}, {"x", "y"}), addresses},
      {"repeated id", doc({p("a"), p("b")}, {"x", "x"}), addresses},
      {"empty id", doc({p("a")}, {""}), addresses},
      {"repeated id apart", doc({p("a"), p("b"), p("c"), p("d")}, {"y", "x", "z", "x"}), addresses},
      {"empty id last", doc({p("a"), p("b")}, {"x", ""}), addresses},
      {"ids in any order", doc({p("a"), p("b"), p("c")}, {"z", "x", "y"}), std::nullopt},
      {"nesting checked before ids", doc({quote({ref("o")})}, {"x", "x"}), nested},
      {"quotes as deep as markdown reads", doc({quoted(max_nesting)}), std::nullopt},
      {"one quote deeper", doc({quoted(max_nesting + 1)}), too_deep},
      {"list items one deeper", doc({listed(max_nesting + 1)}), too_deep},
      {"an empty list where no level is left", doc({quoted(max_nesting, bullets({}))}), too_deep},
      {"a table at the deepest level markdown reads", doc({listed(max_nesting - 1, table({{"a"}}))}), std::nullopt},
      {"a table in a table cell", doc({boxed(table({{"a"}}))}), table_in_table},
      {"a table in a list in a table cell", doc({boxed(listed(2, table({{"a"}})))}), table_in_table},
      {"depth checked before references", doc({quoted(max_nesting + 1, ref("o"))}), too_deep},
  };
  for (const Case& c : cases) {
    const auto result = c.document.validate();
    if (c.error) {
      // Reading the error of a successful result is not allowed, so this must be an ASSERT. It
      // leaves the whole test, and later cases do not run.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(Document, Edited) {
  // Each block's text equals its id, so the expected documents show at a glance which block went
  // where.
  const Document three = doc({p("a"), p("b"), p("c")}, {"a", "b", "c"});
  struct Case {
    const char* name;
    Document start;
    std::vector<TextEdit> edits;
    // Each case sets either the result or the error and leaves the other empty. The loop tests the
    // error first and dereferences the result only when there is none.
    std::optional<Document> result;
    std::optional<DocumentError::Kind> error;
  };
  // Each edit sees the outcome of the ones before it: putting d and removing a leaves b, c, d, so
  // the order d, c, b is complete although it omits a. An order of the wrong length counts as
  // incomplete even when it also names a stranger, as a, b, c, d does; with the right length, a,
  // b, z reports the unknown block. Ids and nesting are judged once more on the edited document,
  // which is how a block put under the empty id is refused.
  const Case cases[] = {
      {"no edits store generated ids", doc({p("a"), p("b"), p("c")}), {},
       doc({p("a"), p("b"), p("c")}, {"legacy-0", "legacy-1", "legacy-2"}), std::nullopt},
      {"put existing id replaces in place", three, {Put{"b", rule()}},
       doc({p("a"), rule(), p("c")}, {"a", "b", "c"}), std::nullopt},
      {"put new id appends", three, {Put{"d", rule()}},
       doc({p("a"), p("b"), p("c"), rule()}, {"a", "b", "c", "d"}), std::nullopt},
      {"put onto generated id", doc({p("a")}), {Put{"legacy-0", p("z")}}, doc({p("z")}, {"legacy-0"}),
       std::nullopt},
      {"remove keeps the order of the rest", three, {Remove{"b"}}, doc({p("a"), p("c")}, {"a", "c"}),
       std::nullopt},
      {"remove unknown", three, {Remove{"z"}}, std::nullopt, unknown},
      {"remove twice", three, {Remove{"b"}, Remove{"b"}}, std::nullopt, unknown},
      {"order", three, {Order{{"c", "a", "b"}}}, doc({p("c"), p("a"), p("b")}, {"c", "a", "b"}), std::nullopt},
      {"order too short", three, {Order{{"a", "b"}}}, std::nullopt, incomplete},
      {"order too long", three, {Order{{"a", "b", "c", "d"}}}, std::nullopt, incomplete},
      {"order repeat and omission", three, {Order{{"a", "a", "c"}}}, std::nullopt, incomplete},
      {"order names a stranger", three, {Order{{"a", "b", "z"}}}, std::nullopt, unknown_in_order},
      {"edits apply in sequence", three, {Put{"d", rule()}, Remove{"a"}, Order{{"d", "c", "b"}}},
       doc({rule(), p("c"), p("b")}, {"d", "c", "b"}), std::nullopt},
      {"put under the empty id fails the final check", three, {Put{"", rule()}}, std::nullopt, addresses},
      {"reference put into a quote", three, {Put{"b", quote({ref("o")})}}, std::nullopt, nested},
      {"invalid start fails before editing", doc({p("a")}, {"x", "y"}), {}, std::nullopt, addresses},
      {"later failure discards earlier edits", three, {Remove{"a"}, Remove{"a"}}, std::nullopt, unknown},
  };
  for (const Case& c : cases) {
    // A copy taken before the call, since comparing the start with itself afterwards could not
    // reveal a change.
    const Document before = c.start;
    const auto result = c.start.edited(c.edits);
    EXPECT_EQ(c.start, before) << c.name << ": the original must stay untouched";
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    } else {
      // The message reads the error only when the assertion fails, because Google Test evaluates
      // the streamed values just in that case.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.result) << c.name << ": " << describe(*result);
    }
  }
}

TEST(Document, EditsTo) {
  // Shared between the from and to sides of the cases, so an unchanged block compares equal and
  // must produce no Put.
  const Block a = p("a"), b = p("b"), c = p("c");
  // Documents of n blocks "b0".."b(n-1)" with their own ids, or generated
  // ones: the edits are the same whether the ids are matched by walking
  // the lists (small documents) or through hash tables (large ones).
  const auto numbered = [](std::size_t n, bool own_ids = true) {
    std::vector<Block> blocks;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      blocks.push_back(p("b" + std::to_string(i)));
      // Text and id are the same string, so the Put that restores block b3 can be written as
      // p("b3").
      ids.push_back("b" + std::to_string(i));
    }
    // Without own ids the blocks answer to legacy-0, legacy-1 and so on, and the id list built
    // above is dropped.
    return own_ids ? doc(std::move(blocks), std::move(ids)) : doc(std::move(blocks));
  };
  const auto ids_of = [](const Document& d) { return d.ids(); };
  // 20 blocks: the fourth removed, the eighth changed, one added first.
  Document large = numbered(20);
  // Contents and ids are parallel lists, so every removal or insertion is made in both at the same
  // index.
  large.content.erase(large.content.begin() + 3);
  large.block_ids.erase(large.block_ids.begin() + 3);
  // With b3 gone, later blocks have moved down by one, so index 6 now holds b7. Its id stays,
  // which makes this a change in place.
  large.content[6] = rule();
  large.content.insert(large.content.begin(), c);
  large.block_ids.insert(large.block_ids.begin(), "n");
  // Together with the sixteen blocks in the cases, this crosses the size at which the matching of
  // ids switches to hash tables, once growing and once shrinking.
  Document seventeen = numbered(17);
  Document generated_changed = numbered(20, false);
  generated_changed.content[19] = a;
  struct Case {
    const char* name;
    Document from;
    Document to;
    std::vector<TextEdit> edits;
  };
  // The edits are compared as exact lists, so their sequence is fixed too: removals first, then
  // puts in the order of the target, then one Order naming all of the target's ids. The Order
  // appears whenever the two id lists differ, even for a plain append where Put alone would place
  // the block correctly. With equal id lists it is left out, so a change in place is a single Put.
  const Case cases[] = {
      {"same document", doc({a, b}, {"a", "b"}), doc({a, b}, {"a", "b"}), {}},
      {"append", doc({a, b}, {"a", "b"}), doc({a, b, c}, {"a", "b", "c"}),
       {Put{"c", c}, Order{{"a", "b", "c"}}}},
      {"swap", doc({a, b}, {"a", "b"}), doc({b, a}, {"b", "a"}), {Order{{"b", "a"}}}},
      {"change in place", doc({a, b}, {"a", "b"}), doc({a, c}, {"a", "b"}), {Put{"b", c}}},
      {"remove, change and reorder", doc({a, b, c}, {"a", "b", "c"}), doc({c, rule()}, {"c", "a"}),
       {Remove{"b"}, Put{"a", rule()}, Order{{"c", "a"}}}},
      {"generated ids on both sides", doc({a, b}), doc({a, c}), {Put{"legacy-1", c}}},
      {"generated to own ids", doc({a}), doc({a}, {"x"}), {Remove{"legacy-0"}, Put{"x", a}, Order{{"x"}}}},
      {"large: remove, change, add and reorder", numbered(20), large,
       {Remove{"b3"}, Put{"n", c}, Put{"b7", rule()}, Order{ids_of(large)}}},
      {"large: back again", large, numbered(20),
       {Remove{"n"}, Put{"b3", p("b3")}, Put{"b7", p("b7")}, Order{ids_of(numbered(20))}}},
      {"sixteen blocks to seventeen", numbered(16), seventeen, {Put{"b16", p("b16")}, Order{ids_of(seventeen)}}},
      {"seventeen blocks to sixteen", seventeen, numbered(16), {Remove{"b16"}, Order{ids_of(numbered(16))}}},
      {"large with generated ids", numbered(20, false), generated_changed, {Put{"legacy-19", a}}},
      {"large to the same", numbered(20), numbered(20), {}},
  };
  for (const Case& k : cases) {
    const std::vector<TextEdit> edits = k.from.edits_to(k.to);
    EXPECT_EQ(edits, k.edits) << k.name;
    // Applying them gives the target, with explicit ids.
    const auto applied = k.from.edited(edits);
    ASSERT_TRUE(applied.has_value()) << k.name;
    EXPECT_EQ(applied->content, k.to.content) << k.name;
    // Compared with ids() and not block_ids, because a target with generated ids has an empty list
    // while the edited document stores those ids explicitly.
    EXPECT_EQ(applied->block_ids, k.to.ids()) << k.name;
  }
}

// The edits from one valid document to another always apply to the first
// and give the second, so an edit's inverse needs no trial: every pair of a
// pool of generated documents, with their own ids or generated ones, cut,
// reordered, changed, grown past the size where ids are matched through
// hash tables, and sharing some ids with the others.
TEST(Document, EditsBetweenAnyValidDocumentsApply) {
  // Five documents for each of the six seeds and two small ones at the end make 32, so the loops
  // below try 1024 pairs.
  std::vector<Document> pool;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Document base = canonical_document(seed, 2);
    Document generated = base;
    // All documents treated this way share ids such as legacy-0 for unrelated blocks, so going
    // from one to another has to replace contents under the same id.
    generated.block_ids.clear();
    pool.push_back(generated);
    Document own = base;
    own.block_ids.clear();
    // The numbering restarts for each seed, so k0 also names different blocks in different
    // documents.
    for (std::size_t i = 0; i < own.content.size(); ++i) own.block_ids.push_back("k" + std::to_string(i));
    pool.push_back(own);
    // Reversed, the first block gone, one changed, a new one in the middle.
    Document shuffled = own;
    // Both lists are reversed so that each block keeps its own id.
    std::ranges::reverse(shuffled.content);
    std::ranges::reverse(shuffled.block_ids);
    // A document with one block keeps it, because the change just below needs a first block.
    if (shuffled.content.size() > 1) {
      shuffled.content.erase(shuffled.content.begin());
      shuffled.block_ids.erase(shuffled.block_ids.begin());
    }
    shuffled.content.front() = p("changed " + std::to_string(seed));
    // The index is computed before the insertion, and the ids get theirs from a list of the same
    // length, so block and id land together: with five blocks, both at index 2.
    shuffled.content.insert(shuffled.content.begin() + static_cast<std::ptrdiff_t>(shuffled.content.size() / 2),
                            rule());
    shuffled.block_ids.insert(shuffled.block_ids.begin() + static_cast<std::ptrdiff_t>(shuffled.block_ids.size() / 2),
                              "new" + std::to_string(seed));
    pool.push_back(shuffled);
    // Grown to more than 16 blocks, with its own ids and generated ones.
    Document large = own;
    // The target size differs by seed, from 19 for the first to 24 for the sixth. The added ids
    // start with m and so cannot clash with the k ids already there.
    for (std::size_t i = 0; large.content.size() < 18 + seed; ++i) {
      large.content.push_back(p("more " + std::to_string(i)));
      large.block_ids.push_back("m" + std::to_string(i));
    }
    pool.push_back(large);
    // The pool holds a copy of the version with ids, so clearing them here yields a second,
    // separate document.
    large.block_ids.clear();
    pool.push_back(large);
  }
  pool.push_back(Document::empty());
  // With no blocks at all, every edit towards this document is a removal, and edits away from it
  // start from nothing.
  pool.push_back(doc({}, {}));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The property is claimed for valid documents only, so a faulty pool entry must show up here
    // and not as a puzzling failure of a pair.
    ASSERT_TRUE(pool[i].validate().has_value()) << "document " << i;
  }
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The inner loop includes i itself, so each document is also turned into itself.
    for (std::size_t j = 0; j < pool.size(); ++j) {
      const auto applied = pool[i].edited(pool[i].edits_to(pool[j]));
      ASSERT_TRUE(applied.has_value()) << "from " << i << " to " << j << ": " << applied.error().message();
      EXPECT_EQ(applied->content, pool[j].content) << "from " << i << " to " << j;
      EXPECT_EQ(applied->block_ids, pool[j].ids()) << "from " << i << " to " << j;
    }
  }
}

TEST(Document, HeadingLevelIsKeptAsGiven) {
  const Document document = doc({Heading{7, {t("x")}}});
  // Even an empty list of edits goes through validation, so this shows that neither that nor the
  // copy clamps the level to the six that markdown has.
  const auto edited = document.edited({});
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(std::get<Heading>(edited->content[0]).level, 7);
}

TEST(Document, PlainText) {
  struct Case {
    const char* name;
    Block block;
    std::string text;
  };
  // The separators are the point here: blocks and items are split by a line break, cells of a row
  // by a space, and several blocks in one cell by nothing, which gives "ab c". A hard break
  // becomes a line break, and code keeps its own trailing one.
  const Case cases[] = {
      {"reference", ref("obj_1"), "[object:obj_1]"},
      {"paragraph ignores marks", p({t("a", {Bold{}}), t("b", {link("u")}), br(), t("c")}), "ab\nc"},
      {"heading", h(2, "title"), "title"},
      {"bullets", bullets({item("a"), item({p("b"), p("c")})}), "a\nb\nc"},
      {"ordered without numbers", ordered(5, {item("a"), item("b")}), "a\nb"},
      {"tasks without boxes", tasks({task(true, "a"), task(false, "b")}), "a\nb"},
      {"quote", quote({p("a"), quote({p("b")})}), "a\nb"},
      {"code as it is", code("x\n  y\n", "js"), "x\n  y\n"},
      {"rule", rule(), ""},
      {"table", table({{"a", "b"}, {"c"}}), "a b\nc"},
      {"cell blocks without separator", Table{{row({TableCell{false, {p("a"), p("b")}}, cell("c")})}}, "ab c"},
      {"empty list", bullets({}), ""},
  };
  for (const Case& c : cases) {
    // Starting from a nonempty string proves that the text is appended and that no separator is
    // put before the first block.
    std::string out = ">";
    c.block.plain_text_into(out);
    EXPECT_EQ(out, ">" + c.text) << c.name;
  }
}

TEST(Document, DeepNestingIsWalkedWithoutRecursion) {
  // Far deeper than any parser would build; validate (which refuses it) and
  // plain text use
  // their own stacks. Built and torn down iteratively to keep the test itself
  // off the call stack.
  constexpr int depth = 200000;
  Block inner = p("x");
  for (int i = 0; i < depth; ++i) {
    Blockquote wrapper;
    // Moving keeps each pass cheap; copying would duplicate the whole nest built so far on each of
    // the 200000 passes.
    wrapper.content.push_back(std::move(inner));
    inner = Block(std::move(wrapper));
  }
  Document document;
  document.content.push_back(std::move(inner));
  const auto valid = document.validate();
  ASSERT_FALSE(valid.has_value());
  EXPECT_EQ(valid.error().kind, too_deep);
  std::string text;
  document.content[0].plain_text_into(text);
  // The quotes themselves add no characters, so only the text of the innermost paragraph remains.
  EXPECT_EQ(text, "x");
  // Unwind by hand; the default destructor would recurse.
  Block current = std::move(document.content[0]);
  // Goes inwards one quote at a time and ends at the paragraph.
  while (auto* q = std::get_if<Blockquote>(&current)) {
    if (q->content.empty()) break;
    // The inner block is taken out first because assigning to current destroys the quote that owns
    // it. By then that quote holds only an emptied block, so its destruction stays shallow.
    Block next = std::move(q->content[0]);
    current = std::move(next);
  }
}

}  // namespace
}  // namespace corvane::richtext
