// A CSV reader over text held in memory. Fields are separated by commas and may
// be quoted with double quotes, a doubled quote inside standing for one; there
// is no other escape. A record ends at a carriage return, a line feed, or the
// two together; blank lines are not records. Records may have any number of
// fields, nothing is trimmed and no line is a comment. Outside a leading quote a
// double quote is an ordinary character, and an unclosed quote runs to the end.
// A reader is not thread-safe; it refers to the text, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.h"

namespace tallowmere {

// One record's fields, unquoted. Reused from record to record to keep its buffers.
class CsvRecord {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

 private:
  friend class CsvReader;
  std::string bytes_;              // the fields one after another
  std::vector<std::size_t> ends_;  // end offset of each field in bytes_
};

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Reads the next record into `record`; false when the text has no more.
  // Fails when a field is not valid UTF-8; reading may go on after the failure.
  Result<bool> read_record(CsvRecord& record);

 private:
  // 1-based line of the text at which `offset` lies (CR, LF and CRLF end lines).
  std::uint64_t line_at(std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace tallowmere
