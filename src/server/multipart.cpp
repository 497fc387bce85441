/*
 * Splits a multipart/form-data body held in memory into parts and decodes part text to UTF-8
 * through iconv. MultipartReader is a small state machine: next_part finds the next delimiter and
 * parses the part's header lines, then read_bytes or read_text may take the content once, and a
 * later next_part skips whatever was left unread. Header values and the request's content type
 * share one parameter parser.
 */
#include "src/server/multipart.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "src/server/header_text.h"

namespace tallowmere {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Parameter {
  std::string name;  // lower-cased
  std::string value;
};

// The value of a header like `form-data; name="file"; filename="a.txt"`: the
// leading word (lower-cased) and its parameters. Values are tokens or quoted
// strings; in a quoted string a backslash escapes a quote or a backslash.
struct HeaderValue {
  std::string word;
  std::vector<Parameter> parameters;

  // First match wins, so a repeated parameter keeps its first value; callers pass names in lower
  // case because stored names are lowered.
  const std::string* find(std::string_view name) const {
    for (const Parameter& parameter : parameters) {
      if (parameter.name == name) return &parameter.value;
    }
    return nullptr;
  }
};

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue parsed;
  std::size_t pos = text.find(';');
  // With no ';' pos is npos, so substr takes the whole text and the loop never runs.
  parsed.word = ascii_lower(trim_blanks(text.substr(0, pos)));
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past ';'
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    std::size_t equals = text.find_first_of("=;", pos);
    // A parameter without '=' before the next ';' or the end, such as "; flag", moves pos to that
    // ';' (or npos, ending the loop) and adds nothing.
    if (equals == std::string_view::npos || text[equals] == ';') {
      pos = equals;  // a parameter without a value: skipped
      continue;
    }
    Parameter parameter{ascii_lower(trim_blanks(text.substr(pos, equals - pos))), {}};
    pos = equals + 1;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      // An unterminated quote runs the value to the end of the text; `name="a\"b"` yields a"b.
      while (pos < text.size() && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < text.size() &&
            (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
          ++pos;
        }
        parameter.value.push_back(text[pos++]);
      }
      // Anything between the closing quote and the next ';' is dropped.
      pos = text.find(';', pos);
    } else {
      std::size_t end = text.find(';', pos);
      parameter.value = std::string(trim_blanks(text.substr(pos, end - pos)));
      pos = end;
    }
    parsed.parameters.push_back(std::move(parameter));
  }
  return parsed;
}

// Charset names handed to iconv are kept to the characters of real names, so
// that no option suffix or path can ride along.
bool is_plain_charset_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == ':';
    if (!plain) return false;
  }
  return true;
}

// The bytes to step over past an invalid sequence: one code unit.
std::size_t code_unit_size(std::string_view lower_name) {
  // Matched on the lower-cased name, so "UTF-16LE" steps 2 bytes and "utf-32be" 4; every other
  // charset steps one byte.
  if (lower_name.starts_with("utf-16") || lower_name.starts_with("ucs-2")) return 2;
  if (lower_name.starts_with("utf-32") || lower_name.starts_with("ucs-4")) return 4;
  return 1;
}

std::string decode_with_iconv(iconv_t converter, std::string_view bytes, std::size_t unit) {
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* next = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t converted = in_left > 0 ? ::iconv(converter, &in, &in_left, &next, &out_left)
                                        : ::iconv(converter, nullptr, nullptr, &next, &out_left);
    int error = converted == static_cast<std::size_t>(-1) ? errno : 0;
    // Whatever iconv wrote into the buffer is kept before its error is acted on.
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    // E2BIG only means the buffer filled; the next round goes on from where in and in_left were
    // left.
    if (error == E2BIG) continue;
    if (error == EILSEQ && in_left > 0) {
      out += kReplacement;
      // Skipping one whole code unit keeps a UTF-16 or UTF-32 decoder aligned; min covers a tail
      // shorter than a unit.
      std::size_t step = std::min(unit, in_left);
      in += step;
      in_left -= step;
      continue;
    }
    // An incomplete sequence at the end gives one U+FFFD; in_left 0 makes the next round the call
    // with null input, which flushes the converter.
    if (error == EINVAL) {  // cut short at the end
      out += kReplacement;
      in_left = 0;
      continue;
    }
    if (error != 0 || in_left == 0) break;
  }
  // A converter that lets a stray surrogate through must not leak it onward.
  if (!is_valid_utf8(out)) return decode_utf8_lossy(out);
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  HeaderValue value = parse_header_value(content_type);
  // "Multipart/Form-Data; BOUNDARY=fz" yields "fz": the word and parameter names are lowered, the
  // boundary value keeps its case.
  if (value.word != "multipart/form-data") return std::nullopt;
  const std::string* boundary = value.find("boundary");
  if (boundary == nullptr || boundary->empty()) return std::nullopt;
  return *boundary;
}

std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset) {
  if (!charset || !is_plain_charset_name(*charset)) return decode_utf8_lossy(bytes);
  std::string name = ascii_lower(*charset);
  // UTF-8 skips iconv; an iconv_open failure for an unknown name falls back to the same lossy
  // UTF-8 decoding.
  if (name == "utf-8" || name == "utf8") return decode_utf8_lossy(bytes);
  iconv_t converter = ::iconv_open("UTF-8", name.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return decode_utf8_lossy(bytes);
  std::string text = decode_with_iconv(converter, bytes, code_unit_size(name));
  ::iconv_close(converter);
  return text;
}

MultipartReader::MultipartReader(std::string boundary, std::string body)
    : delimiter_(std::string(kCrlf) + "--" + boundary), body_(std::move(body)) {}

bool MultipartReader::skip_to_delimiter() {
  // Searching from content_start_ lets one call both skip unread content and end read_bytes; in
  // the start state it is 0, so the preamble is searched.
  std::size_t found = body_.find(delimiter_, content_start_);
  if (found == std::string::npos) {
    state_ = State::kFault;
    return false;
  }
  pos_ = found + delimiter_.size();
  state_ = State::kAfterDelimiter;
  return true;
}

std::optional<MultipartPart> MultipartReader::next_part() {
  switch (state_) {
    case State::kDone:
    case State::kFault:
      return std::nullopt;
    case State::kStart: {
      // The first delimiter may open the body, without the line break before it.
      std::string_view opening = std::string_view(delimiter_).substr(kCrlf.size());
      // For boundary "fz" a body beginning "--fz" matches here; otherwise any preamble is skipped
      // up to the first "\r\n--fz".
      if (body_.starts_with(opening)) {
        pos_ = opening.size();
        state_ = State::kAfterDelimiter;
      } else if (!skip_to_delimiter()) {
        return std::nullopt;
      }
      break;
    }
    case State::kInContent:
      if (!skip_to_delimiter()) return std::nullopt;
      break;
    // Reached after read_bytes has already passed the delimiter, so header reading starts at pos_.
    case State::kAfterDelimiter:
      break;
  }
  return read_part_header();
}

std::optional<MultipartPart> MultipartReader::read_part_header() {
  std::string_view rest = std::string_view(body_).substr(pos_);
  // A "--" right after the boundary is the closing delimiter; anything after it is ignored.
  if (rest.starts_with("--")) {
    state_ = State::kDone;
    return std::nullopt;
  }
  std::size_t skipped = 0;
  while (skipped < rest.size() && is_blank(rest[skipped])) ++skipped;
  if (!rest.substr(skipped).starts_with(kCrlf)) {
    state_ = State::kFault;
    return std::nullopt;
  }
  pos_ += skipped + kCrlf.size();

  MultipartPart part;
  // Cleared first so that a fault in these header lines leaves no charset from the previous part.
  charset_.reset();
  while (true) {
    std::size_t line_end = body_.find(kCrlf, pos_);
    if (line_end == std::string::npos) {
      state_ = State::kFault;
      return std::nullopt;
    }
    std::string_view line = std::string_view(body_).substr(pos_, line_end - pos_);
    pos_ = line_end + kCrlf.size();
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      state_ = State::kFault;
      return std::nullopt;
    }
    std::string name = ascii_lower(trim_blanks(line.substr(0, colon)));
    HeaderValue value = parse_header_value(line.substr(colon + 1));
    if (name == "content-disposition") {
      // Names and file names are made valid UTF-8 before leaving the reader; a later
      // Content-Disposition line overwrites earlier values.
      if (const std::string* found = value.find("name")) part.name = decode_utf8_lossy(*found);
      if (const std::string* found = value.find("filename")) {
        part.file_name = decode_utf8_lossy(*found);
      }
    } else if (name == "content-type") {
      // Kept raw here; decode_text vets the name before it reaches iconv.
      if (const std::string* found = value.find("charset")) part.charset = *found;
    }
  }
  charset_ = part.charset;
  content_start_ = pos_;
  state_ = State::kInContent;
  return part;
}

std::optional<std::string> MultipartReader::read_bytes() {
  // After a read the state is kAfterDelimiter, so a second read of the same part gives nothing.
  if (state_ != State::kInContent) return std::nullopt;
  if (!skip_to_delimiter()) return std::nullopt;
  // The delimiter's CRLF is not content: with content_start_ 10 and "\r\n--fz" found at 15, pos_
  // is 21 and substr(10, 5) is returned.
  return body_.substr(content_start_, pos_ - delimiter_.size() - content_start_);
}

std::optional<std::string> MultipartReader::read_text() {
  std::optional<std::string> bytes = read_bytes();
  if (!bytes) return std::nullopt;
  // Decodes by the charset that read_part_header saved for the current part.
  return decode_text(*bytes, charset_);
}

}  // namespace tallowmere
