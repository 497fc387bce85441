/*
 * Checks that a request's media type is JSON, reads the body whole up to kBodyLimit, and turns a
 * typed-reader fault or a failed read into a plain-text refusal; the header's templates call these
 * in that order.
 */
#include "src/server/json_body.h"

#include <cstddef>

#include "src/server/header_text.h"

namespace tallowmere {
namespace {

// Token characters as HTTP defines them: ASCII letters, digits and the symbols listed below.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Everything from the first ';' on is dropped, so "application/ld+json ; charset=utf-8" reduces
  // to "application/ld+json"; a blank beside the slash makes a part fail the token check.
  std::string_view media_type = trim_blanks(value.substr(0, value.find(';')));
  std::size_t slash = media_type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media_type.substr(0, slash);
  std::string_view subtype = media_type.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (ascii_lower(type) != "application") return false;
  std::string lower_subtype = ascii_lower(subtype);
  // "vnd.x+json" passes by its suffix, while "jsonx" and "json+xml" do not.
  return lower_subtype == "json" || lower_subtype.ends_with("+json");
}

std::string content_type_of(const RequestHeader& header) {
  // A missing header becomes the empty string, which has no slash and so is refused with 415 by
  // read_json_body.
  return std::string(first_field(header, "content-type").value_or(""));
}

Response json_fault_response(const JsonFault& fault) {
  if (fault.kind == JsonFault::Kind::kSyntax) {
    return plain_text_response(http::status::bad_request,
                               "Failed to parse the request body as JSON: " + fault.message);
  }
  return plain_text_response(
      http::status::unprocessable_entity,
      "Failed to deserialize the JSON body into the target type: " + fault.message);
}

boost::asio::awaitable<std::variant<std::string, Response>> read_whole_body(
    std::shared_ptr<BodySource> body) {
  // A request without a body source reads as an empty body, which the typed reader then judges.
  if (!body) co_return std::string();
  BodyRead read = co_await body->read(kBodyLimit);
  switch (read.end) {
    case BodyRead::End::complete:
      co_return std::move(read.bytes);
    case BodyRead::End::too_large:
      co_return plain_text_response(http::status::payload_too_large,
                                    "Failed to buffer the request body: length limit exceeded");
    case BodyRead::End::broken:
      // A body broken off by the transport leaves the switch and gets the 400 below.
      break;
  }
  co_return plain_text_response(
      http::status::bad_request,
      "Failed to buffer the request body: the connection ended before the body was complete");
}

}  // namespace tallowmere
