/*
 * Splits CSV text held in memory into records, one per read_record call, moving pos_ past each
 * record so the next call starts where the last one stopped. Field bytes are unquoted straight
 * into the record's single buffer, with one end offset per field, so a reused record keeps its
 * allocations. UTF-8 is checked only after the whole record is read and is skipped when every byte
 * is ASCII. For an error message, the line number is found by rescanning the text from its start.
 */
#include "text_parser/csv_reader.h"

#include <array>
#include <cstring>

#include "common/unicode.h"

namespace tallowmere {

namespace {

// ORs the text together eight bytes at a time, then the tail, and tests the top bit of every byte;
// memcpy avoids unaligned loads.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    high |= word;
  }
  for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// The bytes that end an unquoted field.
constexpr std::array<bool, 256> kFieldEnd = [] {
  std::array<bool, 256> table{};
  table[','] = table['\r'] = table['\n'] = true;
  return table;
}();

inline bool ends_unquoted(char c) { return kFieldEnd[static_cast<unsigned char>(c)]; }

}  // namespace

Result<bool> CsvReader::read_record(CsvRecord& record) {
  const std::size_t n = text_.size();
  while (pos_ < n && (text_[pos_] == '\r' || text_[pos_] == '\n')) ++pos_;
  // Line ends before a record have just been skipped, so blank lines never form records; if
  // nothing is left, there are no more records.
  if (pos_ >= n) return false;

  // Kept for the error message, which names the line where the record starts.
  const std::size_t record_start = pos_;
  record.bytes_.clear();
  record.ends_.clear();
  const char* data = text_.data();
  for (;;) {
    if (pos_ < n && data[pos_] == '"') {
      ++pos_;
      for (;;) {
        const void* quote = std::memchr(data + pos_, '"', n - pos_);
        // An unclosed quote takes the rest of the text into the field, line ends included.
        if (quote == nullptr) {
          record.bytes_.append(data + pos_, n - pos_);
          pos_ = n;
          break;
        }
        auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
        record.bytes_.append(data + pos_, at - pos_);
        pos_ = at + 1;
        // A doubled quote adds one quote and stays inside the quoted part; any other quote closes
        // it.
        if (pos_ < n && data[pos_] == '"') {
          record.bytes_ += '"';
          ++pos_;
          continue;
        }
        break;
      }
    }
    // Unquoted text, or what follows a closing quote up to the field's end.
    std::size_t run = pos_;
    while (run < n && !ends_unquoted(data[run])) ++run;
    // Text after a closing quote joins the same field, so "ab"cd reads as abcd.
    record.bytes_.append(data + pos_, run - pos_);
    pos_ = run;
    // An end is pushed even for an empty field, so a trailing comma gives a last empty field.
    record.ends_.push_back(record.bytes_.size());

    if (pos_ >= n) break;
    char c = data[pos_++];
    if (c == ',') continue;
    // CRLF is consumed as one line end, while a lone CR or LF ends the record by itself.
    if (c == '\r' && pos_ < n && data[pos_] == '\n') ++pos_;
    break;
  }

  if (is_ascii(record.bytes_)) return true;
  // pos_ is already past this record, so after a failure the next call reads the record that
  // follows.
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!is_valid_utf8(record[i])) {
      return AppError("CSV field " + std::to_string(i + 1) + " of the record on line " +
                      std::to_string(line_at(record_start)) + " is not valid UTF-8");
    }
  }
  return true;
}

// Counts each LF and each CR not followed by LF before offset, so CRLF adds one line. The work is
// linear in offset and is done only when reporting an error.
std::uint64_t CsvReader::line_at(std::size_t offset) const {
  std::uint64_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 >= text_.size() || text_[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

}  // namespace tallowmere
