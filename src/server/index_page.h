// The web page, built into the executable from web/index.html at build time
// and served unchanged. A constant; thread-safe.
#pragma once

#include <string_view>

namespace tallowmere {

std::string_view index_page_html();

}  // namespace tallowmere
