/*
 * Turns CSV text into labelled lines for chunking. The first record supplies the trimmed column
 * names, then each later record becomes one "Row n:" line built from its non-empty trimmed values.
 * A single CsvRecord is refilled by each read_record call.
 */
#include "text_parser/render_csv.h"

#include <charconv>
#include <vector>

#include "text_parser/csv_reader.h"
#include "text_parser/white_space.h"

namespace tallowmere {

Result<std::string> render_csv(std::string_view text) {
  CsvReader reader(text);
  CsvRecord record;

  auto header = reader.read_record(record);
  if (!header) return std::move(header).error().context("Failed to read CSV headers");
  std::vector<std::string> names;
  if (*header) {
    names.reserve(record.size());
    for (std::size_t i = 0; i < record.size(); ++i) {
      names.emplace_back(trim_white_space(record[i]));
    }
  }

  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool first_line = true;
  for (std::uint64_t n = 1;; ++n) {
    auto more = reader.read_record(record);
    if (!more) return std::move(more).error().context("Failed to parse CSV record line");
    if (!*more) break;
    // any records whether this record has written its prefix yet. A record with no non-empty value
    // writes nothing, but n still advances: records 1, blank, 3 give Row 1 and Row 3.
    bool any = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
      std::string_view value = trim_white_space(record[i]);
      if (value.empty()) continue;
      if (!any) {
        // A newline goes only between lines, so the output never ends with one.
        if (!first_line) out += '\n';
        first_line = false;
        any = true;
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out += "Row ";
        out.append(digits, end);
        out += ": ";
      } else {
        out += " | ";
      }
      out += i < names.size() ? std::string_view(names[i]) : std::string_view("Column");
      out += ": ";
      out += value;
    }
  }
  return out;
}

}  // namespace tallowmere
