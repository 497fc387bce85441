/*
 * Checks a request's header against an optional configured key. require_api_key tries the bearer
 * token of the authorization field first, then the x-rag-api-key field, and answers 401 when
 * neither matches. Both paths accept only visible ASCII or tab, and both compare through
 * key_equals.
 */
#include "src/server/api_key.h"

#include <algorithm>
#include <cstdint>

namespace tallowmere {
namespace {

bool is_visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace

bool key_equals(std::string_view token, std::string_view key) {
  if (token.size() != key.size()) return false;
  // Volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile std::uint8_t difference = 0;
  // Every byte pair is XORed and ORed into difference, so the loop does the same work wherever the
  // first mismatch falls. For example, "abd" against "abc" leaves difference at 0x07 and gives
  // false.
  for (std::size_t i = 0; i < key.size(); ++i) {
    difference = difference | static_cast<std::uint8_t>(token[i] ^ key[i]);
  }
  return difference == 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  // Seven is the length of "Bearer ", so "Bearer" alone is refused and "Bearer " yields an empty
  // token.
  if (!is_visible_ascii_or_tab(authorization) || authorization.size() < 7) return std::nullopt;
  std::string_view prefix = authorization.substr(0, 7);
  if (prefix != "Bearer " && prefix != "bearer ") return std::nullopt;
  return authorization.substr(7);
}

std::optional<Response> require_api_key(const std::optional<std::string>& api_key,
                                        const RequestHeader& header) {
  if (!api_key) return std::nullopt;
  // A missing, malformed or wrong bearer token does not stop the x-rag-api-key check below.
  if (auto authorization = first_field(header, "authorization")) {
    auto token = bearer_token(*authorization);
    if (token && key_equals(*token, *api_key)) return std::nullopt;
  }
  if (auto value = first_field(header, "x-rag-api-key")) {
    if (is_visible_ascii_or_tab(*value) && key_equals(*value, *api_key)) return std::nullopt;
  }
  Response refusal;
  refusal.result(http::status::unauthorized);
  return refusal;
}

}  // namespace tallowmere
