// Renders a CSV document as text for the chunker: one line per data record with
// a non-empty value, "Row {n}: {header}: {value} | ...", lines joined by "\n".
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/app_error.h"

namespace tallowmere {

// The first record is the header row; n counts the data records from 1, those
// that give no line included. Header names and values are trimmed of
// White_Space; empty values are left out; a column beyond the header row is
// named "Column". Fails only when the CSV reader does ("Failed to read CSV
// headers", "Failed to parse CSV record line"), which text from
// decode_utf8_lossy never makes it do.
Result<std::string> render_csv(std::string_view text);

}  // namespace tallowmere
