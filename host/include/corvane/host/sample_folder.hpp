// The first run's sample folder: its name, the three sample files written
// into it and the file card the first-run scene shows of the recipe. Plain
// functions over fixed data; the writes block briefly (three small files).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "corvane/core/error.hpp"
#include "corvane/protocol/content.hpp"

namespace corvane::host::sample_folder {

// The folder in the data directory, and the name of the project made for it.
inline constexpr std::string_view name = "Unorganised";

// A markdown recipe: "# Sourdough" with the sections "Hydration" and "Method".
std::string_view recipe_text();
// A markdown diary: "# Diary" with the sections "Day 7", "Day 6", "Day 5".
std::string_view diary_text();

// Writes "recipe.md", "diary.md" and "sunday-loaf.jpg" into `folder`, in that
// order, each as a whole file; the first failure ends it, files written
// before stay.
std::expected<void, core::IoError> write_sample_files(const std::filesystem::path& folder);

// The file card of the recipe's "Hydration" section in `folder`, hashed from
// the built-in recipe text.
std::expected<protocol::FileContent, core::IoError> recipe_card(const std::filesystem::path& folder);

}  // namespace corvane::host::sample_folder
