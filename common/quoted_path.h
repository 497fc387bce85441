// The quoted form in which console lines print file-system paths: the text
// between double quotes, a backslash or double quote preceded by a backslash,
// tab, carriage return and line feed as \t, \r and \n, and every other
// non-printable character (controls, format characters, separators other than
// the space, unassigned and private-use code points) as \u{hex}. Bytes that are
// not valid UTF-8 are each written as \xHH. Pure and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tallowmere {

std::string quoted_text(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tallowmere
