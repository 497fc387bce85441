/*
 * Loads NAME=value assignments from a .env text into the process environment. apply_env_text walks
 * the text line by line through EnvText, checks the name and the '=' itself, and hands the rest of
 * the line to a ValueReader. The reader consumes it one code point at a time and may pull further
 * lines while a quote is open. Substitutions look first at the environment, then at values
 * assigned by earlier lines, kept in a map that lives for one text. find_env_file and
 * load_env_file only locate and read the file.
 */
#include "src/env_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/unicode.h"

namespace tallowmere {
namespace {

namespace fs = std::filesystem;

bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// OR-ing 0x20 maps ASCII capitals onto lower case, so one range test accepts both.
bool is_name_start(char c) { return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Digits and dots are allowed only after the first character.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Variable names are conventionally written with underscores (RAG_API_KEY),
// so a substituted name may hold them too.
bool is_substitution_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

// The current value of `name` in the environment when it is valid text.
std::optional<std::string> valid_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A value that is not valid UTF-8 counts as unset, both for substitution and for the rule that
  // an existing variable is never overridden.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// One value, fed a line at a time. A quote still open at the end of a line
// asks for the next line.
class ValueReader {
 public:
  enum class State { done, needs_more, invalid };

  ValueReader(const std::unordered_map<std::string, std::string>& file_values)
      : file_values_(file_values) {}

  // Stops reading the line at an unquoted comment. At the line's end, a $name still being read is
  // finished; a dangling backslash or an unclosed ${ makes the value invalid. An open quote keeps
  // the line break, so "first on one line and second" on the next give first, newline, second.
  State feed(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && !in_comment_) {
      if (!step(next_code_point(line, pos))) return State::invalid;
    }
    if (substitution_ == Substitution::name) end_substitution();
    if (escaped_ || substitution_ == Substitution::braced) return State::invalid;
    if (quote_ != Quote::none) {
      value_ += '\n';
      return State::needs_more;
    }
    return State::done;
  }

  std::string& value() { return value_; }

 private:
  enum class Quote { none, single, double_ };
  enum class Substitution { none, name, braced };

  // Order matters here. A substitution in progress sees the character first, and when a $name
  // ends, the same character is then read normally. Single quotes are checked before the escape
  // and dollar cases, so nothing inside them is special, while inside double quotes escapes and
  // substitutions still work.
  bool step(char32_t c) {
    if (substitution_ == Substitution::name) {
      if (is_substitution_char(c)) {
        append_utf8(name_, c);
        return true;
      }
      // ${ opens a braced name only right after the dollar sign; in $a{ the name ends at the
      // brace.
      if (c == '{' && name_.empty()) {
        substitution_ = Substitution::braced;
        return true;
      }
      end_substitution();
    } else if (substitution_ == Substitution::braced) {
      if (is_substitution_char(c)) {
        append_utf8(name_, c);
        return true;
      }
      if (c != '}' || name_.empty()) return false;
      end_substitution();
      return true;
    }
    // After an unquoted blank only more blanks or a comment may follow, so 'a b' is invalid.
    if (expecting_end_) {
      if (c == '#') in_comment_ = true;
      return is_blank(c) || c == '#';
    }
    if (escaped_) {
      escaped_ = false;
      if (c == 'n') {
        value_ += '\n';
        return true;
      }
      // Any other escaped character, as in \q, makes the value invalid.
      if (c != '\\' && c != '\'' && c != '"' && c != '$' && c != ' ') return false;
      append_utf8(value_, c);
      return true;
    }
    if (quote_ == Quote::single) {
      if (c == '\'') {
        quote_ = Quote::none;
      } else {
        append_utf8(value_, c);
      }
      return true;
    }
    switch (c) {
      case '\\':
        escaped_ = true;
        return true;
      case '$':
        substitution_ = Substitution::name;
        return true;
      case '"':
        // The quote characters themselves are dropped, so a"b c"d reads as ab cd.
        quote_ = quote_ == Quote::double_ ? Quote::none : Quote::double_;
        return true;
      default:
        break;
    }
    // An apostrophe inside double quotes is kept as text.
    if (quote_ == Quote::none) {
      if (c == '\'') {
        quote_ = Quote::single;
        return true;
      }
      if (is_blank(c)) {
        expecting_end_ = true;
        return true;
      }
    }
    append_utf8(value_, c);
    return true;
  }

  // A dollar sign without a name stays a dollar sign.
  void end_substitution() {
    substitution_ = Substitution::none;
    if (name_.empty()) {
      value_ += '$';
      return;
    }
    // The environment wins over earlier lines. A name found in neither adds nothing, so
    // $NOT_SET_ANYWHERE_42/x gives /x.
    if (auto from_env = valid_env(name_)) {
      value_ += *from_env;
    } else if (auto found = file_values_.find(name_); found != file_values_.end()) {
      value_ += found->second;
    }
    name_.clear();
  }

  // Values assigned by earlier lines, owned by apply_env_text for the whole text.
  const std::unordered_map<std::string, std::string>& file_values_;
  std::string value_;
  std::string name_;  // of the substitution being read
  Quote quote_ = Quote::none;
  Substitution substitution_ = Substitution::none;
  bool escaped_ = false;
  bool expecting_end_ = false;
  bool in_comment_ = false;
};

class EnvText {
 public:
  explicit EnvText(std::string_view text) : text_(text) {}

  // The next line without its line break; false at the end of the text.
  bool next_line(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    // With no further line break the line runs to the end. pos_ then moves past the end, so a
    // final line break produces no empty extra line.
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    line = text_.substr(pos_, end - pos_);
    // Drops the carriage return of a CRLF line break.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string_view skip_blanks(std::string_view text) {
  // Skips only space and tab, unlike skip_white_space, which skips any white-space code point and
  // is used only at the start of a line.
  while (!text.empty() && is_blank(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  return text;
}

std::string_view skip_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace

void apply_env_text(std::string_view text) {
  // Skips a UTF-8 byte order mark at the start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::unordered_map<std::string, std::string> file_values;
  EnvText lines(text);
  std::string_view line;
  while (lines.next_line(line)) {
    // Invalid UTF-8 or a NUL byte ends all loading, not just this line.
    if (!is_valid_utf8(line) || line.find('\0') != std::string_view::npos) return;
    line = skip_white_space(line);
    if (line.empty() || line.front() == '#') continue;

    // `export = on` assigns the variable named export.
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
      const std::string_view rest = skip_blanks(line.substr(6));
      // export is a prefix only when a name follows the blanks. In 'export = on' the rest starts
      // with '=', so export itself is the name.
      if (!rest.empty() && is_name_start(rest.front())) line = rest;
    }
    std::size_t name_end = 0;
    if (line.empty() || !is_name_start(line.front())) return;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    const std::string name(line.substr(0, name_end));
    line = skip_blanks(line.substr(name_end));
    if (line.empty() || line.front() != '=') return;
    line = skip_blanks(line.substr(1));

    ValueReader reader(file_values);
    // A value that starts with '#' is a comment, which leaves the value empty.
    if (!line.empty() && line.front() != '#') {
      auto state = reader.feed(line);
      while (state == ValueReader::State::needs_more) {
        if (!lines.next_line(line) || !is_valid_utf8(line) ||
            line.find('\0') != std::string_view::npos) {
          return;
        }
        state = reader.feed(line);
      }
      if (state == ValueReader::State::invalid) return;
    }
    std::string& value = reader.value();
    // The file never overrides a valid value already in the environment, but the map still records
    // the file's value for later substitutions.
    if (!valid_env(name)) ::setenv(name.c_str(), value.c_str(), 1);
    file_values.insert_or_assign(name, std::move(value));
  }
}

std::optional<fs::path> find_env_file(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    std::error_code error;
    const auto status = fs::status(dir / ".env", error);
    // Any error other than a missing entry or a non-folder on the way ends the search with
    // nothing.
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
      return std::nullopt;
    }
    if (!error && status.type() == fs::file_type::regular) return dir / ".env";
    // Stops at the root, whose parent is itself, or at a relative path with no parent left.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

void load_env_file() {
  std::error_code error;
  const fs::path start = fs::current_path(error);
  if (error) return;
  const auto file = find_env_file(start);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read failure drops the whole file, so nothing is applied.
  if (in.bad()) return;
  apply_env_text(text);
}

}  // namespace tallowmere
