/*
 * Builds the text forms of AppError: from_os turns an errno value into a message, and report()
 * lays out the outermost message followed by its causes. report() reads the chain through
 * messages(), outermost first, and hands each message to append_indented so that extra lines of a
 * multi-line message line up under its first line. The layout depends on how many messages there
 * are: one message alone, two with an unnumbered cause, three or more with numbered causes.
 */
#include "common/app_error.h"

#include <cstdio>
#include <cstring>

namespace tallowmere {

AppError AppError::from_os(int error_number) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return AppError(std::string(text) + " (os error " + std::to_string(error_number) + ")");
}

namespace {

// Appends text and a line break after every line of it; lines after the first get `indent` in
// front, and the first gets none because the caller has already written its prefix. Example:
// "a\nb" with seven spaces gives "a\n       b\n". Text with no newline gives just the text plus
// '\n', and empty text gives a lone '\n'.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (start != 0) out += indent;
    // The last line has no newline after it, so npos tells append to copy to the end.
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    out += '\n';
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::string AppError::report() const {
  std::string out = "Error: ";
  // The constructor always pushes one message, so front() has something to read even when there
  // are no causes.
  auto messages_list = messages();
  append_indented(out, messages_list.front(), "");
  if (messages_list.size() == 1) return out;
  out += "\nCaused by:\n";
  if (messages_list.size() == 2) {
    out += "    ";
    append_indented(out, messages_list[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < messages_list.size(); ++i) {
    char number[32];
    // "%5zu: " is five columns wide plus ": ", so seven characters. That matches the seven-space
    // indent given to continuation lines; for example index 0 prints as "    0: ".
    std::snprintf(number, sizeof number, "%5zu: ", i - 1);
    out += number;
    append_indented(out, messages_list[i], "       ");
  }
  return out;
}

}  // namespace tallowmere
