/*
 * Turns one document into sealed vault rows and index entries. It copies the session key and
 * parses the bytes into chunks. It prefixes each chunk with a header, embeds all headed texts in
 * one batch and stores each chunk in the vault. Then it adds the same chunk ids to the flat, graph
 * and BM25 indexes. A customer id, when given, adds a document link and a note afterwards. Every
 * error path returns before the index step, and ingest_text only fixes the file name.
 */
#include "src/engine/ingestion.h"

#include <chrono>
#include <utility>
#include <vector>

#include "text_parser/parse_document.h"

namespace tallowmere {

// The extra 48 bytes cover the fixed pieces: "[Document: " (11), " | Category: " (13), " | Page: "
// (9) and "]\n" (2) make 35, plus at most 10 digits for a 32-bit page number.
std::string contextual_text(std::string_view filename, std::string_view category,
                            std::optional<std::uint32_t> page_number, std::string_view content) {
  std::string text;
  text.reserve(filename.size() + category.size() + content.size() + 48);
  text += "[Document: ";
  text += filename;
  text += " | Category: ";
  text += category;
  if (page_number) {
    text += " | Page: ";
    text += std::to_string(*page_number);
  }
  text += "]\n";
  text += content;
  return text;
}

boost::asio::awaitable<Result<IngestionResult>> ingest_document(
    std::shared_ptr<const AppState> state, std::string doc_id, std::string filename,
    std::string bytes, std::string category, std::optional<std::string> customer_id) {
  // The clock starts before the key wait, so duration_ms includes time spent waiting for the key.
  const auto started = std::chrono::steady_clock::now();

  // The copy is wiped when it goes out of scope, on every way out.
  const std::optional<SessionKey> key = co_await state->key_holder->current_key();
  if (!key) co_return AppError("Document vault is locked.");

  auto parsed = parse_document(*state->parser_settings, doc_id, filename, bytes, category);
  if (!parsed) co_return std::move(parsed).error();
  const std::vector<DocumentChunk>& chunks = *parsed;
  // Blank or whitespace-only input parses to zero chunks, which is reported as an error naming the
  // file.
  if (chunks.empty()) {
    co_return AppError("No parseable text extracted from document '" + filename + "'");
  }

  std::uint64_t total_words = 0;
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const DocumentChunk& chunk : chunks) {
    total_words += chunk.word_count;
    texts.push_back(contextual_text(filename, category, chunk.page_number, chunk.content));
  }

  // The loop below reads (*vectors)[k] for each chunk k, so the batch must return one vector per
  // text, in the same order.
  auto vectors = state->embedder->embed_batch(texts);
  if (!vectors) co_return std::move(vectors).error();

  // Chunks are stored one by one. The first failure returns, leaving the rows stored before it and
  // no index entries.
  for (const DocumentChunk& chunk : chunks) {
    auto stored = state->document_vault->store_chunk(*key, chunk);
    if (!stored) co_return std::move(stored).error();
  }

  // Nothing below can fail, so a document is either indexed whole or not at all.
  std::vector<VectorItem> vector_items;
  std::vector<Bm25Index::Item> keyword_items;
  vector_items.reserve(chunks.size());
  keyword_items.reserve(chunks.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // The vectors and headed texts are moved, since nothing reads them afterwards. The keyword
    // index receives the headed text, not the bare content.
    vector_items.emplace_back(chunks[k].chunk_id, std::move((*vectors)[k]));
    keyword_items.emplace_back(chunks[k].chunk_id, std::move(texts[k]));
  }
  // The flat index takes vector_items by reference before they are moved into the graph, so this
  // call must come first.
  flat_add_batch(*state->flat_index, vector_items);
  insert_batch(*state->hnsw_index, std::move(vector_items));
  bm25_add_batch(*state->bm25_index, std::move(keyword_items));

  // The results of both customer calls are discarded, so an unknown customer id does not fail the
  // ingestion.
  if (customer_id) {
    co_await state->customer_store->link_document_to_customer(*customer_id, doc_id);
    co_await state->customer_store->add_customer_note(
        std::move(*customer_id), "Automated Ingestion",
        "Associated document '" + filename + "' (" + doc_id + ") with " +
            std::to_string(chunks.size()) + " contextual chunks.");
  }

  // Whole milliseconds; a sub-millisecond ingestion reports 0.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  co_return IngestionResult{
      .doc_id = std::move(doc_id),
      .filename = std::move(filename),
      .category = std::move(category),
      .chunks_created = chunks.size(),
      .total_words = total_words,
      .duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
  };
}

boost::asio::awaitable<Result<IngestionResult>> ingest_text(
    std::shared_ptr<const AppState> state, std::string doc_id, std::string text,
    std::string category, std::optional<std::string> customer_id) {
  co_return co_await ingest_document(std::move(state), std::move(doc_id), "direct_input.txt",
                                     std::move(text), std::move(category), std::move(customer_id));
}

}  // namespace tallowmere
