#include "text_parser/csv_reader.h"

#include <array>
#include <cstring>

namespace tallowmere {

namespace {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need || p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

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
  if (pos_ >= n) return false;

  const std::size_t record_start = pos_;
  record.bytes_.clear();
  record.ends_.clear();
  const char* data = text_.data();
  for (;;) {
    if (pos_ < n && data[pos_] == '"') {
      ++pos_;
      for (;;) {
        const void* quote = std::memchr(data + pos_, '"', n - pos_);
        if (quote == nullptr) {
          record.bytes_.append(data + pos_, n - pos_);
          pos_ = n;
          break;
        }
        auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - data);
        record.bytes_.append(data + pos_, at - pos_);
        pos_ = at + 1;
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
    record.bytes_.append(data + pos_, run - pos_);
    pos_ = run;
    record.ends_.push_back(record.bytes_.size());

    if (pos_ >= n) break;
    char c = data[pos_++];
    if (c == ',') continue;
    if (c == '\r' && pos_ < n && data[pos_] == '\n') ++pos_;
    break;
  }

  if (is_ascii(record.bytes_)) return true;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!is_valid_utf8(record[i])) {
      return AppError("CSV field " + std::to_string(i + 1) + " of the record on line " +
                      std::to_string(line_at(record_start)) + " is not valid UTF-8");
    }
  }
  return true;
}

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
