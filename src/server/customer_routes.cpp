/*
 * Each handler awaits one customer-store call through the state and wraps the result in
 * ApiEnvelope. Posted bodies go through read_json_body, which yields either the parsed record or a
 * ready Response refusal, and that refusal is returned unchanged. add_note_handler decodes its
 * path segment before reading the body, and reads the body before calling the store, so a bad id
 * leaves the body unread.
 */
#include "src/server/customer_routes.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/server/customer_json.h"
#include "src/server/envelope.h"
#include "src/server/json_body.h"
#include "src/server/path_segment.h"

namespace tallowmere {

boost::asio::awaitable<Response> list_customers_handler(std::shared_ptr<const AppState> state,
                                                        Request /*request*/) {
  std::vector<CustomerRecord> customers = co_await state->customer_store->list_customers();
  co_return ApiEnvelope::success("customers",
                                 [&](JsonWriter& writer) { write_json_value(writer, customers); });
}

boost::asio::awaitable<Response> upsert_customer_handler(std::shared_ptr<const AppState> state,
                                                         Request request) {
  auto body =
      co_await read_json_body<CustomerRecord>(request.body, content_type_of(request.header));
  // The variant holds either the parsed record or the refusal, and the refusal is returned as it
  // is.
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  co_await state->customer_store->upsert_customer(std::move(std::get<CustomerRecord>(body)));
  co_return ApiEnvelope::success(
      "message", [](JsonWriter& writer) { writer.string("Customer record saved."); });
}

boost::asio::awaitable<Response> add_note_handler(std::shared_ptr<const AppState> state,
                                                  Request request) {
  std::variant<std::string, Response> id = decode_path_segment(
      request.path_params.empty() ? std::string_view() : request.path_params.front());
  if (auto* refusal = std::get_if<Response>(&id)) co_return std::move(*refusal);
  auto body = co_await read_json_body<NotePayload>(request.body, content_type_of(request.header));
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  NotePayload& payload = std::get<NotePayload>(body);
  bool added = co_await state->customer_store->add_customer_note(
      std::move(std::get<std::string>(id)), std::move(payload.author), std::move(payload.note));
  // The store answers false when no customer has this id, which becomes 404 with the error
  // envelope.
  if (!added) co_return ApiEnvelope::failure(http::status::not_found, "Customer not found.");
  co_return ApiEnvelope::success();
}

}  // namespace tallowmere
