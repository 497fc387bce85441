// Small text helpers for HTTP header values (ASCII rules, as HTTP has them).
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// `text` without spaces and tabs at both ends.
inline std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// `text` with A-Z lowered; other bytes unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace tallowmere
