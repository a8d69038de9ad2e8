#include "corvane/file/media.hpp"

#include <array>
#include <utility>

namespace corvane::file {
namespace {

// Extension (lower case) and the language it is shown in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 57> kLanguages = {{
    {"c", "c"},           {"h", "c"},
    {"cc", "cpp"},        {"hh", "cpp"},        {"cpp", "cpp"},      {"cxx", "cpp"},  {"hpp", "cpp"},
    {"cs", "csharp"},
    {"rs", "rust"},
    {"go", "go"},
    {"java", "java"},
    {"kt", "kotlin"},     {"kts", "kotlin"},
    {"scala", "scala"},
    {"swift", "swift"},
    {"dart", "dart"},
    {"py", "python"},
    {"rb", "ruby"},
    {"php", "php"},
    {"lua", "lua"},
    {"r", "r"},
    {"ex", "elixir"},     {"exs", "elixir"},
    {"hs", "haskell"},
    {"zig", "zig"},
    {"nix", "nix"},
    {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
    {"jsx", "jsx"},
    {"ts", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"},
    {"tsx", "tsx"},
    {"html", "html"},     {"htm", "html"},
    {"css", "css"},
    {"scss", "scss"},
    {"json", "json"},     {"jsonc", "json"},
    {"yaml", "yaml"},     {"yml", "yaml"},
    {"toml", "toml"},
    {"xml", "xml"},
    {"sql", "sql"},
    {"graphql", "graphql"}, {"gql", "graphql"},
    {"proto", "protobuf"},
    {"sh", "shell"},
    {"bash", "bash"},
    {"zsh", "zsh"},
    {"fish", "fish"},
    {"ps1", "powershell"},
    {"tf", "terraform"},
    {"mk", "makefile"},   {"makefile", "makefile"},
    {"dockerfile", "dockerfile"},
}};

// The extension of the last path component: after its last ".", unless that
// "." is the component's first character (a hidden file such as ".bashrc").
std::string_view extension_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  return name.substr(dot + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

}  // namespace

Media media_for(std::string_view path) {
  // Extensions that are not valid UTF-8 can match no entry, so they fall
  // through to code with no language like any unknown one.
  const std::string extension = ascii_lower(extension_of(path));
  if (extension == "md" || extension == "markdown") {
    return Media{MediaType::markdown, std::nullopt};
  }
  for (const auto& [known, language] : kLanguages) {
    if (extension == known) {
      return Media{MediaType::code, std::string(language)};
    }
  }
  return Media{MediaType::code, std::nullopt};
}

}  // namespace corvane::file
