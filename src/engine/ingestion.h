// The ingestion pipeline: one document from bytes to sealed vault rows, index
// entries and an optional customer link. Several ingestions may run at once;
// no lock is held across a wait. A failure leaves at most vault rows behind
// (of the chunks stored before the failing one), never index entries.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.h"
#include "src/engine/app_state.h"

namespace tallowmere {

struct IngestionResult {
  std::string doc_id;
  std::string filename;
  std::string category;
  std::uint64_t chunks_created = 0;
  std::uint64_t total_words = 0;  // overlapping words count once per chunk
  std::uint64_t duration_ms = 0;  // whole milliseconds on the monotonic clock
};

// "[Document: {file} | Category: {category}{ | Page: n}]\n{content}": the text
// that is embedded and keyword-indexed for a chunk.
std::string contextual_text(std::string_view filename, std::string_view category,
                            std::optional<std::uint32_t> page_number, std::string_view content);

boost::asio::awaitable<Result<IngestionResult>> ingest_document(
    std::shared_ptr<const AppState> state, std::string doc_id, std::string filename,
    std::string bytes, std::string category, std::optional<std::string> customer_id);

// A posted text, ingested as "direct_input.txt".
boost::asio::awaitable<Result<IngestionResult>> ingest_text(std::shared_ptr<const AppState> state,
                                                            std::string doc_id, std::string text,
                                                            std::string category,
                                                            std::optional<std::string> customer_id);

}  // namespace tallowmere
