// The route table with its real handlers, served over one connection. The
// first input byte picks a route with a fitting request head (or none: the
// input is the whole request), the rest is the body. Every answer must be
// HTTP/1; nothing may crash, hang or overread.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/engine/test_support.h"
#include "src/server/router.h"
#include "src/server/test_support.h"

namespace {

using namespace tallowmere;

struct Target {
  std::string_view path;
  std::string_view content_type;
};

constexpr Target kTargets[] = {
    {"/api/crm/customers", "application/json"},
    {"/api/crm/customers/CUST-001/notes", "application/json"},
    {"/api/crm/customers/%C3%A9x/notes", "application/vnd.x+json"},
    {"/api/rag/query", "application/json"},
    {"/api/documents/text", "application/json"},
    {"/api/documents/upload", "multipart/form-data; boundary=fz"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static testing::TempFolder folder;
  static const auto router = std::make_shared<const Router>(
      build_router(testing::make_state(folder.path() / "vault.db"), std::nullopt, HostRule::any));

  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string raw;
  const std::size_t pick = data[0] % (std::size(kTargets) + 1);
  if (pick == std::size(kTargets)) {
    raw = std::move(body);
  } else {
    const Target& target = kTargets[pick];
    raw = "POST " + std::string(target.path) +
          " HTTP/1.1\r\nhost: localhost\r\ncontent-type: " + std::string(target.content_type) +
          "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
          body;
  }
  std::string answer = testing::serve_raw(router, std::move(raw));
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
  return 0;
}
