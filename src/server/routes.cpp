// The system's route table.
#include "src/server/router.h"

#include <utility>

#include "src/server/customer_routes.h"
#include "src/server/document_routes.h"
#include "src/server/engine_routes.h"

namespace tallowmere {

// Registers every route on one Router; the order sets allow-header order and first-handler-wins.
// GET and POST on "/api/crm/customers" make a PUT there answer with allow "GET,HEAD,POST".
Router build_router(std::shared_ptr<const AppState> state, std::optional<std::string> api_key,
                    HostRule host_rule) {
  Router router(std::move(state), std::move(api_key), host_rule);
  using http::verb;
  router.add(verb::post, "/api/documents/upload", KeyCheck::required, upload_document_handler);
  router.add(verb::post, "/api/documents/text", KeyCheck::required, ingest_text_handler);
  router.add(verb::get, "/api/documents/list", KeyCheck::required, list_documents_handler);
  router.add(verb::post, "/api/rag/query", KeyCheck::required, query_handler);
  router.add(verb::get, "/api/crm/customers", KeyCheck::required, list_customers_handler);
  router.add(verb::post, "/api/crm/customers", KeyCheck::required, upsert_customer_handler);
  // The ":id" segment reaches the handler as its only path parameter.
  router.add(verb::post, "/api/crm/customers/:id/notes", KeyCheck::required, add_note_handler);
  router.add(verb::get, "/api/stats", KeyCheck::required, stats_handler);
  // Only these two routes skip the key check.
  router.add(verb::get, "/", KeyCheck::none, index_page_handler);
  router.add(verb::get, "/api/health", KeyCheck::none, health_handler);
  return router;
}

}  // namespace tallowmere
