// The document routes: a file upload as a multipart form, a text posted as
// JSON, and the list of document ids the vault holds. Handlers turn the
// request into an ingestion or a vault listing and answer with the envelope;
// ingestion failures are 500 with the failure's outermost message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "src/engine/app_state.h"
#include "src/server/http_types.h"

namespace tallowmere {

// The body of the text route.
struct TextIngestRequest {
  std::optional<std::string> doc_id;
  std::string text;
  std::optional<std::string> category;
  std::optional<std::string> customer_id;
};

template <>
struct JsonRecord<TextIngestRequest> {
  static constexpr std::string_view kName = "TextIngestRequest";
  static constexpr auto kFields = std::array{
      json_field<&TextIngestRequest::doc_id>("doc_id"),
      json_field<&TextIngestRequest::text>("text"),
      json_field<&TextIngestRequest::category>("category"),
      json_field<&TextIngestRequest::customer_id>("customer_id"),
  };
};

// POST multipart/form-data with the parts `file`, `doc_id`, `category` and
// `customer_id`: 200 with `result`; 400 when no file bytes were read.
boost::asio::awaitable<Response> upload_document_handler(std::shared_ptr<const AppState> state,
                                                         Request request);

// POST a TextIngestRequest: 200 with `result`.
boost::asio::awaitable<Response> ingest_text_handler(std::shared_ptr<const AppState> state,
                                                     Request request);

// GET: 200 with `documents`; 500 "Document vault is locked." without a key.
boost::asio::awaitable<Response> list_documents_handler(std::shared_ptr<const AppState> state,
                                                        Request request);

}  // namespace tallowmere
