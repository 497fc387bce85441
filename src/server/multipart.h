// The multipart/form-data reader of the upload route. It works on the body as
// far as it was received (a body cut at the size limit or broken off simply
// ends early) and hands out the parts in the order sent: each part's header
// first, then, if the caller wants it, its content as bytes or as text
// decoded to UTF-8. A body that is malformed or ends early ends the reading
// with a fault; what was read before stays valid. Never reads outside the
// body. Not thread-safe; one reader per request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere {

// The 400 text for a content type that is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundaryText =
    "Invalid `boundary` for `multipart/form-data` request";

// The boundary of a multipart/form-data content type; nothing when the type
// is another one or names no boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// `bytes` decoded by `charset` (an iconv name, any case) into valid UTF-8,
// each invalid sequence becoming U+FFFD. No charset, "utf-8" or a charset
// that is not known decode as UTF-8.
std::string decode_text(std::string_view bytes, const std::optional<std::string>& charset);

struct MultipartPart {
  std::optional<std::string> name;       // the disposition's `name`, if any
  std::optional<std::string> file_name;  // present whenever the part carries one, even empty
  std::optional<std::string> charset;    // from the part's own content type
};

class MultipartReader {
 public:
  MultipartReader(std::string boundary, std::string body);

  // The next part's header, skipping the unread content of the current one;
  // nothing when no part is left or the body is at fault (see `faulted`).
  std::optional<MultipartPart> next_part();
  bool faulted() const { return state_ == State::kFault; }

  // The current part's content: nothing when it cannot be read (the body
  // ends inside it; the reader is then at fault) or was read already.
  std::optional<std::string> read_bytes();
  // The content decoded by the part's charset (see decode_text).
  std::optional<std::string> read_text();

 private:
  enum class State { kStart, kInContent, kAfterDelimiter, kDone, kFault };

  // Finds the delimiter that ends the content starting at content_start_ and
  // moves past it.
  bool skip_to_delimiter();
  std::optional<MultipartPart> read_part_header();

  std::string delimiter_;  // CRLF "--" boundary
  std::string body_;
  std::size_t pos_ = 0;
  std::size_t content_start_ = 0;
  State state_ = State::kStart;
  std::optional<std::string> charset_;  // of the current part
};

}  // namespace tallowmere
