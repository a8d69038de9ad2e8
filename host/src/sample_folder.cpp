/*
 * Writes a small set of sample files into a folder and describes one section of the recipe among
 * them as file content. The texts are constants compiled in, and both the writing and the card
 * draw on the same recipe, so the card's hash belongs to the text that was written.
 */
#include "corvane/host/sample_folder.hpp"

#include <string>
#include <utility>

#include "corvane/file/replace.hpp"
#include "corvane/file/section.hpp"
#include "corvane/host_core/first_run.hpp"

namespace corvane::host::sample_folder {
namespace {

// The card looks up "Hydration" in this text: renaming that heading means changing the anchor in
// recipe_card too.
constexpr std::string_view kRecipe =
    "# Sourdough\n"
    "\n"
    "A plain country loaf, one bake a week.\n"
    "\n"
    "## Hydration\n"
    "\n"
    "500 g flour, 375 g water: 75% hydration. Add 100 g of ripe starter and\n"
    "10 g of salt. Wetter dough gives a more open crumb but is harder to shape.\n"
    "\n"
    "## Method\n"
    "\n"
    "Mix, rest an hour, then fold every half hour for the bulk. Shape, proof\n"
    "overnight in the fridge, and bake hot in a covered pot.\n";

constexpr std::string_view kDiary =
    "# Diary\n"
    "\n"
    "## Day 7\n"
    "\n"
    "Doubled by 2. Bake tomorrow if it floats.\n"
    "\n"
    "## Day 6\n"
    "\n"
    "Bubbly at noon, a little sour.\n"
    "\n"
    "## Day 5\n"
    "\n"
    "Slow rise; moved it near the oven.\n";

}  // namespace

std::string_view recipe_text() { return kRecipe; }
std::string_view diary_text() { return kDiary; }

std::expected<void, core::IoError> write_sample_files(const std::filesystem::path& folder) {
  const std::pair<const char*, std::string_view> files[] = {
      {"recipe.md", kRecipe}, {"diary.md", kDiary}, {"sunday-loaf.jpg", host_core::first_run::loaf_jpeg()}};
  for (const auto& [name, bytes] : files) {
    const auto path = folder / name;
    // The first failure ends the loop and nothing is undone: if diary.md fails, recipe.md stays
    // written and sunday-loaf.jpg is not attempted.
    if (auto written = file::replace_whole(path, bytes); !written) {
      return std::unexpected(core::IoError::of(written.error().code, written.error().failed));
    }
  }
  return {};
}

std::expected<protocol::FileContent, core::IoError> recipe_card(const std::filesystem::path& folder) {
  constexpr std::string_view anchor = "Hydration";
  // Resolved against the constant, not the file on disk, so the card can be made before the files
  // are written, and a later edit of recipe.md does not change its hash.
  auto section = file::resolve(kRecipe, anchor);
  if (!section) return std::unexpected(core::IoError{std::make_error_code(std::errc::invalid_argument), section.error().message()});
  return protocol::FileContent{.path = (folder / "recipe.md").string(),
                               .anchor = std::string(anchor),
                               .hash = std::move(section->hash),
                               .machine = std::nullopt};
}

}  // namespace corvane::host::sample_folder
