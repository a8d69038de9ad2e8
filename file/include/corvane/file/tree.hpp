// Whole trees of entries below a folder: removing one, and looking over one
// that an unpacking left before any of it is trusted. Both walk the tree by
// descriptors, never following a link, with the folder they are in and at
// most two more open whatever the depth, and memory that grows with the
// depth and the width of a folder, never with the square of the depth: a
// tree thousands of folders deep, which a walk holding a descriptor (or a
// whole path) a level cannot get through, is removed and looked over whole.
//
// Free functions without state; safe on any thread (nothing changes the
// working directory); they block while they walk.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::file {

// Removes `path` and everything below it, without following a link (a link
// is removed, not what it names). A failure does not stop the removal: the
// rest is removed as far as it can be, and the sentence names the first
// entry that stayed ("/x/tree/a/b could not be removed: Operation not
// permitted"). Nothing at `path` is no failure.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

// Whether a link's target `target`, read as text from a folder `depth`
// folders below a top ("a/b/link" lies in two), stays below the top or is
// it: neither absolute nor climbing above it with "..".
bool stays_below(std::size_t depth, std::string_view target);

// What an unpacked tree must not hold: a link that leads out of `top`
// (an absolute target, one that climbs above it, or one that steps out of
// it at any part once the links it passes through are followed, even to come
// back in by the tree's own name), or anything that is not a file, a folder
// or a link (a device, a pipe, a socket). The offending entry's sentence,
// its path relative to `top` first ("bin/escape links outside the
// release"), one that says why the tree could not be looked over, or none.
std::optional<std::string> stray_entry(const std::filesystem::path& top);

}  // namespace corvane::file
