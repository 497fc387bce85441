/*
 * Handles the three document routes: it turns a multipart upload or a JSON text body into the
 * arguments of the engine's ingestion calls, or asks the vault for its ids, and wraps each outcome
 * in the API envelope. The upload path seeds an UploadForm with defaults and a time-based doc id,
 * lets read_upload_form overwrite fields part by part, refuses empty file bytes with 400, then
 * moves the fields into ingest_document. Both ingestion handlers share ingestion_response, so an
 * upload and a posted text answer in the same shape.
 */
#include "src/server/document_routes.h"

#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "src/engine/ingestion.h"
#include "src/server/envelope.h"
#include "src/server/json_body.h"
#include "src/server/multipart.h"
#include "text_parser/white_space.h"

namespace tallowmere {
namespace {

// A failed result becomes the envelope's error, 500 with the outermost message. A success nests
// the six IngestionResult fields under `result`. The tests see these keys sorted, with category
// first, not in the order they are written here.
Response ingestion_response(const Result<IngestionResult>& result) {
  if (!result) return ApiEnvelope::failure(result.error());
  return ApiEnvelope::success("result", [&](JsonWriter& writer) {
    writer.begin_object();
    writer.key("doc_id").string(result->doc_id);
    writer.key("filename").string(result->filename);
    writer.key("category").string(result->category);
    writer.key("chunks_created").u64(result->chunks_created);
    writer.key("total_words").u64(result->total_words);
    writer.key("duration_ms").u64(result->duration_ms);
    writer.end_object();
  });
}

// What the upload's form parts set, starting from the route's defaults.
struct UploadForm {
  // Kept only when the file part has no filename attribute. An empty attribute replaces it with an
  // empty name.
  std::string file_name = "uploaded_file.bin";
  std::string file_bytes;
  // Replaced by any category part that can be read, even an empty one, since category is neither
  // trimmed nor checked.
  std::string category = "General";
  // The handler sets a generated id before the parts are read, so a non-blank doc_id part
  // overrides it.
  std::string doc_id;
  // Stays empty unless a customer_id part holds something other than white space.
  std::optional<std::string> customer_id;
};

// Applies the parts in the order sent. A fault of the body ends the reading
// quietly; what was read before it stays.
void read_upload_form(MultipartReader& reader, UploadForm& form) {
  // next_part yields nothing at the closing boundary or at a fault, and either one ends the loop.
  // Part names are matched case-sensitively, so "File" or "Doc_Id" fall through and are ignored.
  while (std::optional<MultipartPart> part = reader.next_part()) {
    if (!part->name) continue;
    const std::string& name = *part->name;
    if (name == "file") {
      // A later file part without a filename keeps the earlier name but still replaces the bytes.
      if (part->file_name) form.file_name = std::move(*part->file_name);
      // If the bytes cannot be read, earlier bytes stay. An empty part yields empty bytes and
      // clears them, and the handler then refuses the upload.
      if (std::optional<std::string> bytes = reader.read_bytes()) {
        form.file_bytes = std::move(*bytes);
      }
    } else if (name == "doc_id") {
      std::optional<std::string> text = reader.read_text();
      if (!text) continue;
      std::string_view trimmed = trim_white_space(*text);
      if (!trimmed.empty()) form.doc_id = std::string(trimmed);
    } else if (name == "category") {
      if (std::optional<std::string> text = reader.read_text()) form.category = std::move(*text);
    } else if (name == "customer_id") {
      std::optional<std::string> text = reader.read_text();
      if (!text) continue;
      // Trimmed like doc_id, so " CUST-001 " links the customer "CUST-001".
      std::string_view trimmed = trim_white_space(*text);
      if (!trimmed.empty()) form.customer_id = std::string(trimmed);
    }
  }
}

}  // namespace

boost::asio::awaitable<Response> upload_document_handler(std::shared_ptr<const AppState> state,
                                                         Request request) {
  // Without a boundary the answer is plain text, not the JSON envelope.
  std::optional<std::string> boundary = multipart_boundary(content_type_of(request.header));
  if (!boundary) {
    co_return plain_text_response(http::status::bad_request, std::string(kInvalidBoundaryText));
  }
  UploadForm form;
  // For example, 42 milliseconds since the epoch gives "DOC-42".
  form.doc_id = "DOC-" + std::to_string(unix_millis_now());
  // A request with no body reads as empty bytes. The reader then finds no parts, and the request
  // ends in the 400 below.
  BodyRead body = request.body ? co_await request.body->read(kBodyLimit) : BodyRead{};
  MultipartReader reader(std::move(*boundary), std::move(body.bytes));
  read_upload_form(reader, form);
  // This also catches a file part whose bytes could not be read because the body was cut off or
  // passed kBodyLimit.
  if (form.file_bytes.empty()) {
    co_return ApiEnvelope::failure(http::status::bad_request, "No file uploaded or file empty.");
  }
  // The form is moved from and is not used again.
  Result<IngestionResult> result = co_await ingest_document(
      std::move(state), std::move(form.doc_id), std::move(form.file_name),
      std::move(form.file_bytes), std::move(form.category), std::move(form.customer_id));
  co_return ingestion_response(result);
}

boost::asio::awaitable<Response> ingest_text_handler(std::shared_ptr<const AppState> state,
                                                     Request request) {
  auto body =
      co_await read_json_body<TextIngestRequest>(request.body, content_type_of(request.header));
  // A refusal from the JSON reader, such as 415 or 422 in plain text, is returned unchanged.
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  TextIngestRequest& text = std::get<TextIngestRequest>(body);
  // Only an absent or null doc_id is generated. An empty string is kept as the id.
  std::string doc_id =
      text.doc_id ? std::move(*text.doc_id) : "TXT-" + std::to_string(unix_millis_now());
  // Neither value is trimmed, so " id " stays " id ".
  std::string category = text.category ? std::move(*text.category) : "General";
  Result<IngestionResult> result =
      co_await ingest_text(std::move(state), std::move(doc_id), std::move(text.text),
                           std::move(category), std::move(text.customer_id));
  co_return ingestion_response(result);
}

boost::asio::awaitable<Response> list_documents_handler(std::shared_ptr<const AppState> state,
                                                        Request /*request*/) {
  // No current key means the vault is locked, and the handler answers 500 before reading anything.
  std::optional<SessionKey> key = co_await state->key_holder->current_key();
  if (!key)
    co_return ApiEnvelope::failure(http::status::internal_server_error,
                                   "Document vault is locked.");
  Result<std::vector<std::string>> ids = state->document_vault->list_document_ids(*key);
  // The key is released as soon as the listing is done, before the answer is built.
  key.reset();
  // A vault failure answers with its outermost message, 500 by default.
  if (!ids) co_return ApiEnvelope::failure(ids.error());
  co_return ApiEnvelope::success("documents",
                                 [&](JsonWriter& writer) { write_json_value(writer, *ids); });
}

}  // namespace tallowmere
