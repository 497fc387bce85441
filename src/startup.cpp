/*
 * Carries start-up from parsed Args to a running service: deciding whether and where it may bind,
 * printing the banner and trailer, and assembling the shared AppState. build_app_state loads the
 * vault key, opens the vault, checks that the key opens its newest rows, and only then hands the
 * key to the key holder through the runtime's executor, waiting until that finishes. Models,
 * indexes and stores are then built into one const AppState, which the storage watcher receives by
 * shared pointer with the blocking pool and the output streams. A failing step returns its
 * AppError at once.
 */
#include "src/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>

#include <sstream>
#include <system_error>
#include <utility>

#include "common/quoted_path.h"
#include "core/models/bge_embedder.h"
#include "core/models/qwen_vl_adapter.h"
#include "core_engine/generation_service.h"
#include "src/engine/storage_watcher.h"
#include "vector_store/vault_key_source.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

// The same path as the default models_dir of Args, used when the given directory is missing.
constexpr char kFallbackModelsDir[] = "C:/AI_Models";
constexpr std::size_t kRuleWidth = 65;

// 65 characters and a newline, shared by banner and trailer.
std::string rule(char c) { return std::string(kRuleWidth, c) + "\n"; }

fs::path models_base(const Args& args, std::ostream& out) {
  // The error_code overload keeps a failing existence check from throwing; an error counts as not
  // found.
  std::error_code error;
  if (fs::exists(args.models_dir, error)) return args.models_dir;
  out << " Notice: Models path '" << quoted_path(args.models_dir)
      << "' not found, using deterministic embedding fallback.\n";
  return kFallbackModelsDir;
}

void set_key(VaultKeyHolder& holder, SessionKey key, const Runtime& runtime) {
  // use_future turns the task into a std::future whose get() blocks this thread until set_key
  // finishes and rethrows what it threw; other threads must be running the executor, or the wait
  // never ends.
  boost::asio::co_spawn(runtime.executor, holder.set_key(std::move(key)), boost::asio::use_future)
      .get();
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Result<ip::tcp::endpoint> socket_address(std::string_view host, std::uint16_t port) {
  // One error text for every refused host.
  const AppError syntax("invalid socket address syntax");
  // These two names are mapped first because neither would pass the IPv4 parser below.
  if (host == "localhost") return ip::tcp::endpoint(ip::address_v4::loopback(), port);
  if (host == "::1") return ip::tcp::endpoint(ip::address_v6::loopback(), port);
  boost::system::error_code error;
  // A bracketed host is IPv6; a zone after '%' is refused, so "[fe80::1%lo]" fails while "[::]"
  // gives the unspecified address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    if (inner.find('%') != std::string::npos) return syntax;
    auto address = ip::make_address_v6(inner, error);
    if (error) return syntax;
    return ip::tcp::endpoint(address, port);
  }
  auto address = ip::make_address_v4(std::string(host), error);
  if (error) return syntax;
  return ip::tcp::endpoint(address, port);
}

Result<std::optional<std::string>> apply_bind_rules(const Args& args, std::ostream& err) {
  const bool loopback = is_loopback_host(args.host);
  // The flag is checked before the key, so a host missing both is reported for the flag.
  if (!loopback && !args.allow_external) {
    err << "🛑 [SECURITY ERROR] Refusing to bind Tallowmere Vault to external interface '"
        << args.host << "'.\n"
        << "   Tallowmere Engine contains confidential enterprise documents.\n"
        << "   To intentionally expose on LAN/WAN, you MUST pass '--allow-external'.\n";
    return AppError("Non-loopback bind prohibited without '--allow-external' flag");
  }
  // The key is resolved for loopback hosts too and returned either way; there it may be absent.
  auto key = resolve_api_key(args.api_key);
  if (!key && !loopback) {
    err << "🛑 [SECURITY ERROR] External binding on '" << args.host
        << "' strictly requires an API key.\n"
        << "   Please provide --api-key <KEY> or set RAG_API_KEY in environment.\n";
    return AppError("External binding strictly requires an API key for authentication");
  }
  return key;
}

std::string banner() {
  std::string title = "     TALLOWMERE DOCUMENT SEARCH & SME CRM VAULT";
  // Padded with spaces to 64 characters, one short of the rules.
  title.resize(64, ' ');
  return rule('=') + title + "\n" + rule('=') +
         " Zero Python Runtime | Zero External SaaS | AES-256 Vault | DirectML ONNX \n" +
         " 2026 Contextual Hybrid RAG: Dense HNSW + Okapi BM25 + RRF Fusion\n" + rule('-');
}

std::string trailer(const ip::tcp::endpoint& address, const fs::path& db_path) {
  std::ostringstream text;
  // The endpoint prints as address:port, with an IPv6 address in brackets, as in "[::1]:0".
  text << rule('-') << " Web Dashboard & REST API live at: http://" << address << "\n"
       << " Encrypted Database Vault Path:    " << quoted_path(db_path) << "\n"
       << " Press CTRL+C to stop.\n"
       << rule('=');
  return text.str();
}

Result<std::shared_ptr<const AppState>> build_app_state(const Args& args, const Runtime& runtime,
                                                        std::ostream& out, std::ostream& err) {
  // Flushed so the banner shows before the slower steps that follow.
  out << banner() << std::flush;

  // A key from RAG_VAULT_KEY or the key file beside the vault, so that rows
  // sealed in an earlier run stay readable.
  auto key_holder = std::make_shared<VaultKeyHolder>();
  const VaultKeySource key_source = vault_key_source_from_env(args.db_path.string());
  auto key = load_vault_key(key_source, out);
  if (!key) return std::move(key).error();
  auto customer_store = std::make_shared<CustomerStore>();
  const fs::path models = models_base(args, out);

  auto vault = open_vault(args.db_path.string());
  if (!vault) return std::move(vault).error().context("Failed to open encrypted document vault");
  // Another key would seal new chunks beside rows it cannot open, and the
  // earlier documents would silently vanish from the listing.
  auto key_opens = (*vault)->key_opens_newest_rows(*key);
  if (!key_opens) return std::move(key_opens).error();
  // A false result means this key cannot open the vault's newest rows, and start-up stops with an
  // error naming where the key came from.
  if (!*key_opens) {
    return AppError("the key from " + key_source_name(key_source) +
                    " does not open this vault's chunks");
  }
  // The key reaches the holder only after it is shown to open the vault.
  set_key(*key_holder, std::move(*key), runtime);

  auto embedder = load_bge_embedder(models, out, err);
  auto generator = load_qwen_vl_adapter(models, out, err);

  // Both vector indexes are sized by kEmbeddingDimension; the state itself is const once built and
  // reaches its mutable parts through the shared pointers it holds.
  auto state = std::make_shared<const AppState>(AppState{
      .parser_settings = std::make_shared<const ParserSettings>(ParserSettings::standard()),
      .document_vault = std::shared_ptr<DocumentVault>(std::move(*vault)),
      .flat_index = std::make_shared<FlatIndex>(kEmbeddingDimension),
      .hnsw_index = std::make_shared<HnswIndex>(kEmbeddingDimension),
      .bm25_index = std::make_shared<Bm25Index>(),
      .embedder = std::make_shared<const EmbeddingService>(std::move(embedder)),
      .generator = std::make_shared<const GenerationService>(std::move(generator)),
      .key_holder = std::move(key_holder),
      .customer_store = std::move(customer_store),
      .processed_files = std::make_shared<ProcessedFiles>(),
  });

  out << " 📂 Monitored Storage Directory: " << quoted_path(args.storage_dir) << "\n"
      << " ⏱️ Auto-Scan Polling Interval:  Every " << args.watcher_interval_secs << " seconds\n"
      << std::flush;
  // The context holds the streams by address, so out and err must stay valid as long as the
  // watcher may write to them.
  start_storage_watcher(runtime.executor,
                        WatcherContext{.storage_dir = args.storage_dir,
                                       .state = state,
                                       .blocking_pool = runtime.blocking_pool,
                                       .out = &out,
                                       .err = &err},
                        args.watcher_interval_secs);
  return state;
}

}  // namespace tallowmere
