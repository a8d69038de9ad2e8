// Fuzz target: what `corvane hook` reads from a runtime, its payload on
// standard input and the lines of the transcript the payload points at. A
// payload read from any text is written as one that reads back the same and
// is written the same way again (a text that is not one is read as the empty
// payload); each line of the text is read as a transcript line, and the
// texts the Claude Code and Codex readers take from it are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/adapter_claude/transcript.hpp"
#include "corvane/adapter_codex/transcript.hpp"
#include "corvane/file/unicode_text.hpp"
#include "corvane/json/document.hpp"
#include "corvane/mcp_tools/hooks.hpp"
#include "corvane/mcp_tools/transcript_lines.hpp"
#include "round_trip.hpp"

namespace {

namespace hooks = corvane::mcp_tools::hooks;
namespace lines = corvane::mcp_tools::transcript_lines;
namespace claude = corvane::adapter_claude::transcript;
namespace codex = corvane::adapter_codex::transcript;
namespace json = corvane::json;
using corvane::fuzz::report;

void check_text(std::string_view line, const std::string& text) {
  if (!corvane::file::unicode_text::is_valid_utf8(text)) {
    report("transcript line", "a text read from a line is not UTF-8", line, text, "");
  }
}

void transcript_line(std::string_view bytes) {
  json::Document doc;
  std::string repaired;
  const auto line = lines::parsed_line(bytes, doc, repaired);
  if (!line) return;
  (void)lines::stamp_of(*line);
  if (const auto type = lines::string_member(*line, "type")) check_text(bytes, std::string(*type));
  for (const std::string& text : claude::prose_blocks(*line)) check_text(bytes, text);
  const codex::Line meaning = codex::classify(*line);
  if (const auto* assistant = std::get_if<codex::Line::Assistant>(&meaning)) {
    for (const std::string& text : assistant->texts) check_text(bytes, text);
  } else if (const auto* user = std::get_if<codex::Line::User>(&meaning)) {
    check_text(bytes, user->text);
    (void)codex::is_the_runtimes_own(user->text);
    if (const auto prompt = codex::unwrapped_hook_prompt(user->text)) check_text(bytes, *prompt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::fuzz::round_trip(
      "hook payload", text,
      [](std::string_view t) { return json::Result<hooks::HookPayload>(hooks::read_payload(t)); },
      [](const hooks::HookPayload& payload) { return json::to_text(payload); });
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    transcript_line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
