// The answers the route handlers build: the JSON envelope of the API (every
// object's keys in ascending byte order at every depth, so `success` always
// comes last; compact; "application/json") and plain-text answers
// ("text/plain; charset=utf-8"). Pure functions; never fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/app_error.h"
#include "common/json_writer.h"
#include "src/server/http_types.h"

namespace tallowmere {

// An answer with `body` under `content_type`; the router adds the length.
Response make_response(http::status status, std::string_view content_type, std::string body);

Response plain_text_response(http::status status, std::string text);

// `body` is compact JSON text.
Response json_response(http::status status, std::string body);

// The JSON envelope of the API's answers.
struct ApiEnvelope {
  // 200, `success` true and the payload under `key`, written by
  // `write_payload` into a writer that sorts the keys of every object.
  template <typename WritePayload>
  static Response success(std::string_view key, WritePayload&& write_payload) {
    JsonWriter writer(JsonWriter::KeyOrder::kSorted);
    writer.begin_object();
    writer.key(key);
    std::forward<WritePayload>(write_payload)(writer);
    writer.key("success").boolean(true);
    writer.end_object();
    return json_response(http::status::ok, writer.take());
  }

  // 200 with `success` true alone.
  static Response success();

  // `success` false with `message` under `error`.
  static Response failure(http::status status, std::string_view message);

  // 500 (unless told otherwise) with the error's outermost message.
  static Response failure(const AppError& error,
                          http::status status = http::status::internal_server_error);
};

}  // namespace tallowmere
