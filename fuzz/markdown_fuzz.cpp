// Fuzz target: markdown's fixed point. Whatever markdown arrives, what the
// writer makes of the document read from it reads back as a document that
// the writer writes the same way again, and that document is valid.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvane/richtext/compile.hpp"
#include "corvane/richtext/serialize.hpp"

namespace {

void report(const char* what, std::string_view markdown, const std::string& written, const std::string& rewritten) {
  std::fprintf(stderr, "markdown: %s\n--- input\n%.*s\n--- written\n%s\n--- rewritten\n%s\n", what,
               static_cast<int>(markdown.size()), markdown.data(), written.c_str(), rewritten.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::richtext;
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const Document read = compile::from_markdown(markdown);
  if (auto valid = read.validate(); !valid) report("the document read is not valid", markdown, "", "");
  const std::string written = serialize::to_markdown(read);
  const Document again = compile::from_markdown(written);
  const std::string rewritten = serialize::to_markdown(again);
  if (rewritten != written) report("what is written does not read back as itself", markdown, written, rewritten);
  return 0;
}
