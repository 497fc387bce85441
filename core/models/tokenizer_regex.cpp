/*
 * Compiles UTF-8 patterns with Oniguruma and lists every match in a string as byte ranges. The
 * library is initialised once per process before the first compile. A shared Impl owns the
 * compiled pattern and frees it on destruction.
 */
#include "core/models/tokenizer_regex.h"

#include <oniguruma.h>

#include <mutex>

namespace tallowmere {

struct Regex::Impl {
  OnigRegex regex = nullptr;
  ~Impl() {
    if (regex) onig_free(regex);
  }
};

namespace {

void initialise_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  initialise_oniguruma();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int code = onig_new(&impl->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                      ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    // Cleared so that ~Impl skips onig_free on the failure path.
    impl->regex = nullptr;
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, code, &info);
    return AppError(reinterpret_cast<const char*>(text));
  }
  return Regex(std::move(impl));
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    int found =
        onig_search(impl_->regex, start, end, start + pos, end, region.get(), ONIG_OPTION_NONE);
    if (found < 0) break;
    auto begin = static_cast<std::size_t>(region->beg[0]);
    auto stop = static_cast<std::size_t>(region->end[0]);
    matches.emplace_back(begin, stop);
    // After an empty match, the search advances by the UTF-8 length of the next lead byte, so it
    // makes progress and never resumes mid-character. For example, an empty match at byte 0 of "é"
    // resumes at byte 2. At the end of the text it stops.
    if (stop == begin) {
      if (stop >= text.size()) break;
      pos = stop + utf8_length(static_cast<unsigned char>(text[stop]));
    } else {
      pos = stop;
    }
  }
  return matches;
}

}  // namespace tallowmere
