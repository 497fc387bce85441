// The customer routes: list the records, save one, add a note to one. Each
// handler reads its request, calls the customer store in AppState and answers
// with the envelope (or the body extractor's plain-text refusal). The store's
// lock is never held while a body is read or an answer written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "src/engine/app_state.h"
#include "src/server/http_types.h"

namespace tallowmere {

// GET: 200 with `customers`, newest first.
boost::asio::awaitable<Response> list_customers_handler(std::shared_ptr<const AppState> state,
                                                        Request request);

// POST a CustomerRecord: 200 with `message` "Customer record saved.".
boost::asio::awaitable<Response> upsert_customer_handler(std::shared_ptr<const AppState> state,
                                                         Request request);

// POST a NotePayload to the customer named by the first path parameter: 200
// with `success` alone, 404 "Customer not found.". The path is checked before
// the body, the body before the store.
boost::asio::awaitable<Response> add_note_handler(std::shared_ptr<const AppState> state,
                                                  Request request);

}  // namespace tallowmere
