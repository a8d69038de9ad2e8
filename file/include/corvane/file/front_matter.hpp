// The front matter that opens a command or skill file (SKILL.md, a command's
// markdown): the lines between a first line "---" and the next line "---",
// or the end of the file when it never closes, read as `key: value` lines. A
// small reader of plain, quoted, literal ("|") and folded (">") values, not a
// YAML parser. Pure functions on plain values, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::file {

// One key and its value, as written (the key trimmed).
using FrontMatterEntry = std::pair<std::string, std::string>;

// Every key of the front matter in the order written, a key given twice
// listed twice (a reader takes the last). Empty when the text has no front
// matter. A key line begins with neither a space nor a tab, is not blank, is
// no comment ("#") and holds a ":"; the lines that follow it while they are
// indented or blank continue its value. The value is the rest of the key
// line, trimmed, without one pair of enclosing quotes, with each non-empty
// continuation line added after a space; after "|" the continuation lines
// joined with line breaks; after ">" or nothing, the non-empty continuation
// lines joined with spaces.
std::vector<FrontMatterEntry> front_matter(std::string_view text);

// The value of the last entry named `key`; null when there is none.
const std::string* front_matter_value(const std::vector<FrontMatterEntry>& entries, std::string_view key);

}  // namespace corvane::file
