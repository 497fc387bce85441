// The API-key check of the protected routes. Looks only at the request's
// header, never at its body. Stateless and thread-safe; cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/server/http_types.h"

namespace tallowmere {

// Compares two byte strings: unequal lengths differ at once; equal lengths are
// compared over every byte without stopping at the first difference.
bool key_equals(std::string_view token, std::string_view key);

// The token of an `authorization` value: what follows "Bearer " or "bearer ",
// untrimmed, when the value is visible ASCII or TAB throughout.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Nothing when the request may pass: no key is configured, or the first
// `authorization` header's bearer token or the first `x-rag-api-key` header
// equals the key. Otherwise the refusal: 401, an empty body, no headers.
std::optional<Response> require_api_key(const std::optional<std::string>& api_key,
                                        const RequestHeader& header);

}  // namespace tallowmere
