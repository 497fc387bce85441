// The `.env` loader: fills the process environment from the nearest `.env`
// file at or above the working directory, never overriding a variable that is
// already set. Every problem is silent: the first bad line, an open quote or
// brace at the end of the file, a read error or text that is not UTF-8 ends
// the loading, and what earlier lines set stays set. Not thread-safe: it
// changes the environment, so it runs before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tallowmere {

void load_env_file();

// The `.env` regular file nearest to `start` (itself, then each parent); none
// when the root is passed or an entry cannot be inspected.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Applies the assignments of a `.env` text in order until the first bad line.
void apply_env_text(std::string_view text);

}  // namespace tallowmere
