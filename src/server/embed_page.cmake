# Writes the page as a byte array into a C++ source, at build time:
#   cmake -DINPUT=web/index.html -DOUTPUT=index_page_data.cpp -P embed_page.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from the page at build time; do not edit.
#include \"src/server/index_page.h\"

namespace tallowmere {
namespace {
constexpr unsigned char kPage[] = {
${bytes}0x00};
}  // namespace

std::string_view index_page_html() {
  return {reinterpret_cast<const char*>(kPage), sizeof kPage - 1};
}

}  // namespace tallowmere
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
