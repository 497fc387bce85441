/*
 * Builds the HTTP responses the route handlers return. make_response sets the status, HTTP/1.1,
 * the content type and the body. The envelope helpers write JSON with sorted keys, a `success`
 * flag and, on failure, an `error` message.
 */
#include "src/server/envelope.h"

namespace tallowmere {

Response make_response(http::status status, std::string_view content_type, std::string body) {
  // In Boost.Beast, 11 is the version number for HTTP/1.1.
  Response response(status, 11);
  response.set("content-type", content_type);
  response.body() = std::move(body);
  return response;
}

Response plain_text_response(http::status status, std::string text) {
  return make_response(status, "text/plain; charset=utf-8", std::move(text));
}

Response json_response(http::status status, std::string body) {
  return make_response(status, "application/json", std::move(body));
}

Response ApiEnvelope::success() {
  JsonWriter writer(JsonWriter::KeyOrder::kSorted);
  writer.begin_object();
  writer.key("success").boolean(true);
  writer.end_object();
  return json_response(http::status::ok, writer.take());
}

Response ApiEnvelope::failure(http::status status, std::string_view message) {
  JsonWriter writer(JsonWriter::KeyOrder::kSorted);
  writer.begin_object();
  writer.key("error").string(message);
  writer.key("success").boolean(false);
  writer.end_object();
  return json_response(status, writer.take());
}

// Only the error's outermost message reaches the client.
Response ApiEnvelope::failure(const AppError& error, http::status status) {
  return failure(status, error.outermost());
}

}  // namespace tallowmere
