// The JSON body extractor of the API routes. In this order: the content type
// must be a JSON media type (checked before any byte of the body is read),
// the body is read whole up to kBodyLimit, then parsed by the typed reader.
// Each refusal is a plain-text answer: 415, 413, 400 (unreadable or not JSON)
// or 422 (JSON of the wrong shape), with the reader's message after the fixed
// prefix. Stateless; each call owns what it reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_reader.h"
#include "src/server/envelope.h"
#include "src/server/http_types.h"

namespace tallowmere {

// "application/json", or an application subtype with the "+json" suffix;
// parameters allowed; type and subtype compared without regard to case.
bool is_json_content_type(std::string_view value);

// The first Content-Type value, or empty when there is none.
std::string content_type_of(const RequestHeader& header);

// The answer for a fault of the typed reader: 400 for bad JSON text, 422 for
// JSON of the wrong shape.
Response json_fault_response(const JsonFault& fault);

// The whole body, or the 413 / 400 answer when it is too long or broke off.
boost::asio::awaitable<std::variant<std::string, Response>> read_whole_body(
    std::shared_ptr<BodySource> body);

template <typename T>
std::variant<T, Response> parse_json_body(std::string_view bytes) {
  T value{};
  if (std::optional<JsonFault> fault = read_json(bytes, value)) {
    return json_fault_response(*fault);
  }
  return value;
}

// The body read as a T, or the refusal to answer with.
template <typename T>
boost::asio::awaitable<std::variant<T, Response>> read_json_body(std::shared_ptr<BodySource> body,
                                                                 std::string content_type) {
  if (!is_json_content_type(content_type)) {
    co_return plain_text_response(http::status::unsupported_media_type,
                                  "Expected request with `Content-Type: application/json`");
  }
  std::variant<std::string, Response> bytes = co_await read_whole_body(std::move(body));
  if (auto* refusal = std::get_if<Response>(&bytes)) co_return std::move(*refusal);
  co_return parse_json_body<T>(std::get<std::string>(bytes));
}

}  // namespace tallowmere
