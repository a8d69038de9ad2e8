// Fuzz target: editing a person's TOML file as installing for Codex edits
// it. Whatever a file that reads holds, where the tables the install adds
// may go: taking ours out reads back with none left, adding them reads back
// with what they say, and taking them out again gives the text before they
// were added back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/adapter_codex/toml_document.hpp"

namespace {

using namespace corvane::adapter_codex;

[[noreturn]] void report(const char* what, std::string_view text, const std::string& one, const std::string& other) {
  std::fprintf(stderr, "toml: %s\n--- input\n%.*s\n--- one\n%s\n--- other\n%s\n", what, static_cast<int>(text.size()),
               text.data(), one.c_str(), other.c_str());
  std::abort();
}

// Where the install may add a headed table: nowhere yet, or a table.
bool open_to_tables(const TomlDocument& document, const TomlPath& path) {
  const TomlKind kind = document.kind(path);
  return kind == TomlKind::absent || kind == TomlKind::table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = TomlDocument::parse(std::string(text));
  if (!document) return 0;
  for (const TomlPath& parent : {TomlPath{"mcp_servers"}, TomlPath{"hooks"}, TomlPath{"hooks", "state"}}) {
    if (!open_to_tables(*document, parent)) return 0;
  }
  const std::vector<TomlTable> ours = {
      TomlTable{.path = {"mcp_servers", "corvane"},
                .members = {{"command", std::string("/usr/bin/corvane")},
                            {"args", std::vector<std::string>{"mcp", "--runtime", "codex"}},
                            {"default_tools_approval_mode", std::string("approve")}}},
      TomlTable{.path = {"hooks", "state", "hooks.json:stop:0:0"}, .members = {{"trusted_hash", std::string("sha256:ab")}}},
  };
  std::vector<TomlPath> paths;
  for (const TomlTable& table : ours) paths.push_back(table.path);

  auto without = document->edited(paths, {});
  if (!without) report("taking ours out did not read back", text, without.error(), "");
  for (const TomlPath& path : paths) {
    if (without->kind(path) != TomlKind::absent) report("a table of ours is left after taking it out", text, without->text(), "");
  }
  auto with = without->edited({}, ours);
  if (!with) report("adding ours did not read back", text, without->text(), with.error());
  if (with->string_at({"mcp_servers", "corvane", "command"}) != "/usr/bin/corvane" ||
      with->string_at({"hooks", "state", "hooks.json:stop:0:0", "trusted_hash"}) != "sha256:ab") {
    report("the tables added do not say what they were given", text, with->text(), "");
  }
  auto again = with->edited(paths, {});
  if (!again) report("taking ours out again did not read back", text, with->text(), again.error());
  if (again->text() != without->text()) report("taking ours out again changed other bytes", text, without->text(), again->text());
  return 0;
}
