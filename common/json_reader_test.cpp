/*
 * Tests the typed JSON reader on three small records (Query, Note and Customer), checking each
 * fault's full message (path, then fault, then line and column) and its kind, the inputs it
 * accepts, skipped values nested far past kMaxDepth, and where control characters are reported. It
 * also checks that the writer gives declared and sorted key orders, and that its output reads
 * back. Each fault case is run through read_json on a freshly value-initialised record by
 * expect_faults.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

// Declared below as "QueryRequest". `query` is required, and `top_k` may be null or missing
// because it is a std::optional.
struct Query {
  std::string query;
  std::optional<std::uint64_t> top_k;
};
// Three required strings. Nested in Customer::notes, so faults in it get paths such as
// "notes[0].author".
struct Note {
  std::string timestamp;
  std::string author;
  std::string note;
};
// Covers the field types not in Query: double, a vector of strings, a vector of records and an
// optional u32.
struct Customer {
  std::string id;
  std::string name;
  double deal_value = 0;
  std::vector<std::string> tags;
  std::vector<Note> notes;
  std::optional<std::uint32_t> page;
};

}  // namespace

template <>
struct JsonRecord<Query> {
  static constexpr std::string_view kName = "QueryRequest";
  // Declaration order matters in three places: the array form must list values in this order, a
  // missing-field fault names the first absent key in this order, and the writer's declared order
  // follows it.
  static constexpr auto kFields = std::array{
      json_field<&Query::query>("query"),
      json_field<&Query::top_k>("top_k"),
  };
};
template <>
struct JsonRecord<Note> {
  static constexpr std::string_view kName = "CustomerNote";
  static constexpr auto kFields = std::array{
      json_field<&Note::timestamp>("timestamp"),
      json_field<&Note::author>("author"),
      json_field<&Note::note>("note"),
  };
};
template <>
struct JsonRecord<Customer> {
  static constexpr std::string_view kName = "CustomerRecord";
  // Six fields, so the array form of a CustomerRecord needs exactly six elements, as in the
  // accepted array in AcceptedForms.
  static constexpr auto kFields = std::array{
      json_field<&Customer::id>("id"),
      json_field<&Customer::name>("name"),
      json_field<&Customer::deal_value>("deal_value"),
      json_field<&Customer::tags>("tags"),
      json_field<&Customer::notes>("notes"),
      json_field<&Customer::page>("page"),
  };
};

namespace {

using Kind = JsonFault::Kind;

struct FaultCase {
  std::string input;
  std::string message;
  Kind kind;
};

// A fresh T for each case keeps one case's partial read from affecting the next. An input with no
// fault is reported and skipped, so `fault` is never dereferenced empty.
template <typename T>
void expect_faults(const std::vector<FaultCase>& cases) {
  for (const FaultCase& c : cases) {
    T value{};
    std::optional<JsonFault> fault = read_json(c.input, value);
    if (!fault) {
      ADD_FAILURE() << "accepted: " << c.input;
      continue;
    }
    EXPECT_EQ(fault->message, c.message) << c.input;
    EXPECT_EQ(fault->kind, c.kind) << c.input;
  }
}

TEST(JsonReader, SyntaxFaultsAndPositions) {
  expect_faults<Query>({
      {"", "EOF while parsing a value at line 1 column 0", Kind::kSyntax},
      {"   ", "EOF while parsing a value at line 1 column 3", Kind::kSyntax},
      {"\n", "EOF while parsing a value at line 2 column 0", Kind::kSyntax},
      {"x", "expected value at line 1 column 1", Kind::kSyntax},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", Kind::kSyntax},
      {"tru", "EOF while parsing a value at line 1 column 3", Kind::kSyntax},
      {"trux", "expected ident at line 1 column 4", Kind::kSyntax},
      {R"({"query":"a"} x)", "trailing characters at line 1 column 15", Kind::kSyntax},
      {R"({"query":"a"}{})", "trailing characters at line 1 column 14", Kind::kSyntax},
      {R"({"query":"a",})", "trailing comma at line 1 column 14", Kind::kSyntax},
      {R"({"query" "a"})", "expected `:` at line 1 column 10", Kind::kSyntax},
      {R"({"query":"a" "top_k":1})", "expected `,` or `}` at line 1 column 14", Kind::kSyntax},
      {R"({1:2})", "key must be a string at line 1 column 2", Kind::kSyntax},
      {R"({"query":"a")", "EOF while parsing an object at line 1 column 12", Kind::kSyntax},
      {R"({"query":"a",)", "EOF while parsing a value at line 1 column 13", Kind::kSyntax},
      {R"({"query")", "EOF while parsing an object at line 1 column 8", Kind::kSyntax},
      {R"({"query":"a)", "query: EOF while parsing a string at line 1 column 11", Kind::kSyntax},
      {R"({"query":"a\x"})", "query: invalid escape at line 1 column 13", Kind::kSyntax},
      {R"({"query":"a\u00"})", "query: invalid escape at line 1 column 17", Kind::kSyntax},
      {R"({"query":"a\u12)", "query: EOF while parsing a string at line 1 column 15",
       Kind::kSyntax},
      {R"({"query":"\ud800"})", "query: unexpected end of hex escape at line 1 column 17",
       Kind::kSyntax},
      {R"({"query":"\udc00"})", "query: lone leading surrogate in hex escape at line 1 column 16",
       Kind::kSyntax},
      {"{\"query\":\"a\tb\"}",
       "query: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 12",
       Kind::kSyntax},
      {"{\"query\":\"\xff\"}", "query: invalid unicode code point at line 1 column 12",
       Kind::kSyntax},
      {R"({"query":"q","top_k":01})", "top_k: invalid number at line 1 column 23", Kind::kSyntax},
      {R"({"query":"q","top_k":-})", "top_k: invalid number at line 1 column 23", Kind::kSyntax},
      {R"({"query":"q","top_k":1.})", "top_k: invalid number at line 1 column 24", Kind::kSyntax},
      {R"({"query":"q","top_k":1e})", "top_k: invalid number at line 1 column 24", Kind::kSyntax},
      {R"({"query":"q","top_k":1e999})", "top_k: number out of range at line 1 column 26",
       Kind::kSyntax},
      {R"(["q",null,1])", "trailing characters at line 1 column 11", Kind::kSyntax},
      {R"(["q",null,])", "trailing comma at line 1 column 11", Kind::kSyntax},
      {R"(["q" null])", "expected `,` or `]` at line 1 column 6", Kind::kSyntax},
      {R"(["q",)", "EOF while parsing a value at line 1 column 5", Kind::kSyntax},
      {R"(["q")", "EOF while parsing a list at line 1 column 4", Kind::kSyntax},
      {"{\"query\":\n", "query: EOF while parsing a value at line 2 column 0", Kind::kSyntax},
      {"{\"query\":\"q\",\n}", "trailing comma at line 2 column 1", Kind::kSyntax},
      // Unknown values are checked for syntax only, with their key as the path.
      {R"({"query":"q","extra":[1,]})", "extra: expected value at line 1 column 25", Kind::kSyntax},
      {R"({"query":"q","extra":{"a":1,}})", "extra: key must be a string at line 1 column 29",
       Kind::kSyntax},
      {R"({"query":"q","extra":{"a" 1}})", "extra: expected `:` at line 1 column 27",
       Kind::kSyntax},
      {R"({"query":"q","extra":[1 2]})", "extra: expected `,` or `]` at line 1 column 25",
       Kind::kSyntax},
      {R"({"query":"q","extra":[)", "extra: EOF while parsing a list at line 1 column 22",
       Kind::kSyntax},
      {R"({"query":"q","extra":[1)", "extra: EOF while parsing a list at line 1 column 23",
       Kind::kSyntax},
  });
}

// Scalar faults are placed after the value that was read: in `{"query":5}` the 5 ends at column
// 10. Arrays and objects are not read first, so their faults sit at the opening bracket, column 9.
// Negative zero and 2^64 arrive as floating point, while -1 is an integer of the wrong sign and
// gets "invalid value". Missing-field and length faults fall just after the struct's closing
// bracket, so the trailing space in the second missing-field case does not move them.
TEST(JsonReader, ShapeFaultsAndPositions) {
  expect_faults<Query>({
      {R"({"query":5})", "query: invalid type: integer `5`, expected a string at line 1 column 10",
       Kind::kShape},
      {R"({"query":{}})", "query: invalid type: map, expected a string at line 1 column 9",
       Kind::kShape},
      {R"({"query":[1]})", "query: invalid type: sequence, expected a string at line 1 column 9",
       Kind::kShape},
      {R"({"query":null})", "query: invalid type: null, expected a string at line 1 column 13",
       Kind::kShape},
      {R"({"query":true})",
       "query: invalid type: boolean `true`, expected a string at line 1 column 13", Kind::kShape},
      {R"({"query":"q","top_k":-1})",
       "top_k: invalid value: integer `-1`, expected u64 at line 1 column 23", Kind::kShape},
      {R"({"query":"q","top_k":-0})",
       "top_k: invalid type: floating point `-0.0`, expected u64 at line 1 column 23",
       Kind::kShape},
      {R"({"query":"q","top_k":2.5})",
       "top_k: invalid type: floating point `2.5`, expected u64 at line 1 column 24", Kind::kShape},
      {R"({"query":"q","top_k":18446744073709551616})",
       "top_k: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 41",
       Kind::kShape},
      {R"({"query":"q","top_k":"5"})",
       "top_k: invalid type: string \"5\", expected u64 at line 1 column 24", Kind::kShape},
      {R"({"query":"q","query":"r"})", "duplicate field `query` at line 1 column 20", Kind::kShape},
      {R"({"query":"q","top_k":null,"top_k":null})", "duplicate field `top_k` at line 1 column 33",
       Kind::kShape},
      {R"({"top_k":1})", "missing field `query` at line 1 column 11", Kind::kShape},
      {R"({"top_k":1} )", "missing field `query` at line 1 column 11", Kind::kShape},
      {R"(["q"])",
       "invalid length 1, expected struct QueryRequest with 2 elements at line 1 "
       "column 5",
       Kind::kShape},
      {R"([])", "invalid length 0, expected struct QueryRequest with 2 elements at line 1 column 2",
       Kind::kShape},
      {R"(["q",-1])", "[1]: invalid value: integer `-1`, expected u64 at line 1 column 7",
       Kind::kShape},
      {"5", "invalid type: integer `5`, expected struct QueryRequest at line 1 column 1",
       Kind::kShape},
      {R"("a\"\u0007\u00e9\u00ad")",
       "invalid type: string \"a\\\"\\u{7}\xc3\xa9\\u{ad}\", expected struct QueryRequest at "
       "line 1 column 23",
       Kind::kShape},
      {"{\n\"query\": 5\n}",
       "query: invalid type: integer `5`, expected a string at line 2 column 10", Kind::kShape},
  });
}

// `head` fills the four required fields before `notes`, so the nested cases reach `notes` and
// `page`. Paths join keys with dots and indices with brackets, e.g. "notes[0].author". 1e400 for a
// double is a syntax fault (out of range), not a shape fault. 4294967296 is one above the u32
// maximum, so `page` gets "invalid value".
TEST(JsonReader, NestedPaths) {
  const std::string head = R"({"id":"C","name":"N","deal_value":1,"tags":[],)";
  expect_faults<Customer>({
      {"{}", "missing field `id` at line 1 column 2", Kind::kShape},
      {R"({"id":"C","name":5})",
       "name: invalid type: integer `5`, expected a string at line 1 column 18", Kind::kShape},
      {R"({"id":"C","name":"N","deal_value":"x"})",
       "deal_value: invalid type: string \"x\", expected f64 at line 1 column 37", Kind::kShape},
      {R"({"id":"C","name":"N","deal_value":1e400})",
       "deal_value: number out of range at line 1 column 39", Kind::kSyntax},
      {R"({"id":"C","name":"N","deal_value":1,"tags":{}})",
       "tags: invalid type: map, expected a sequence at line 1 column 43", Kind::kShape},
      {R"({"id":"C","name":"N","deal_value":1,"tags":["a",5]})",
       "tags[1]: invalid type: integer `5`, expected a string at line 1 column 49", Kind::kShape},
      {R"({"id":"C","name":"N","deal_value":1,"tags":["a","b",]})",
       "tags: trailing comma at line 1 column 53", Kind::kSyntax},
      {head + R"("notes":[{"timestamp":"t","note":"n"}]})",
       "notes[0]: missing field `author` at line 1 column 83", Kind::kShape},
      {head + R"("notes":[["t","a"]]})",
       "notes[0]: invalid length 2, expected struct CustomerNote with 3 elements at line 1 column "
       "64",
       Kind::kShape},
      {head + R"("notes":[{"timestamp":"t","author":7}]})",
       "notes[0].author: invalid type: integer `7`, expected a string at line 1 column 82",
       Kind::kShape},
      {head + R"("notes":[],"page":4294967296})",
       "page: invalid value: integer `4294967296`, expected u32 at line 1 column 74", Kind::kShape},
      {head + R"("notes":[5]})",
       "notes[0]: invalid type: integer `5`, expected struct CustomerNote at line 1 column 56",
       Kind::kShape},
  });
}

// read_json returns no fault on success, hence EXPECT_FALSE. These inputs show keys in any order,
// an unknown key skipped with its nested value, null giving an absent optional, the array form, a
// surrogate pair decoded to four UTF-8 bytes, and the u64 maximum kept exactly.
TEST(JsonReader, AcceptedForms) {
  Query q;
  EXPECT_FALSE(
      read_json(R"( {"top_k":null,"x":{"y":[1,2.5e3,"\u00e9",true,null,{}]},"query":"q"} )", q));
  EXPECT_EQ(q.query, "q");
  EXPECT_FALSE(q.top_k.has_value());
  EXPECT_FALSE(read_json(R"(["hi\n\u00e9\ud83d\ude00\/",7])", q));
  EXPECT_EQ(q.query, "hi\n\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(q.top_k, 7u);
  EXPECT_FALSE(read_json(R"(["q",null])", q));
  EXPECT_FALSE(q.top_k.has_value());
  EXPECT_FALSE(read_json(R"({"query":"q","top_k":18446744073709551615})", q));
  EXPECT_EQ(q.top_k, 18446744073709551615u);

  Customer c;
  // The notes list mixes both record forms: an array of three values and an object with its keys
  // reordered.
  EXPECT_FALSE(read_json(
      R"(["C","N",-2,["a"],[["t","a","n"],{"note":"m","author":"b","timestamp":"u"}],null])", c));
  EXPECT_EQ(c.deal_value, -2.0);
  ASSERT_EQ(c.notes.size(), 2u);
  EXPECT_EQ(c.notes[1].author, "b");
  // 1e-400 is too small for a double and reads as 0 rather than as out of range.
  EXPECT_FALSE(read_json(R"({"id":"C","name":"N","deal_value":1e-400,"tags":[],"notes":[]})", c));
  EXPECT_EQ(c.deal_value, 0.0);
  EXPECT_FALSE(c.page.has_value());

  // An unknown value may hold anything well-formed, even bytes a kept string refuses.
  EXPECT_FALSE(read_json("{\"query\":\"q\",\"x\":\"\xff\\udc00\",\"y\":1e999}", q));
}

// Builds the deeply nested inputs below from one repeated fragment.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// 127 levels stays inside kMaxDepth, but 5000 goes far past it and is still accepted because
// skipping does not count depth. Reading `top_k` after each skipped value shows that parsing
// resumes at the right byte.
TEST(JsonReader, SkippedValuesNestWithoutLimit) {
  const std::string head = R"({"query":"x","extra":)";
  for (const std::string& value : {
           repeat("[", 127) + repeat("]", 127),
           repeat("[", 5000) + repeat("]", 5000),
           repeat(R"({"a":)", 300) + "1" + repeat("}", 300),
           repeat(R"([0,{"a":)", 300) + R"("\u00e9")" + repeat("}]", 300),
       }) {
    Query q;
    EXPECT_FALSE(read_json(head + value + R"(,"top_k":5})", q)) << value.substr(0, 10);
    EXPECT_EQ(q.top_k, 5u);
  }

  // Faults deep inside are still found, with their positions.
  expect_faults<Query>({
      {head + repeat("[", 5000), "extra: EOF while parsing a list at line 1 column 5021",
       Kind::kSyntax},
      {head + repeat("[", 5000) + repeat("]", 4999) + "}",
       "extra: expected `,` or `]` at line 1 column 10021", Kind::kSyntax},
      {head + repeat("[", 200) + "1}", "extra: expected `,` or `]` at line 1 column 223",
       Kind::kSyntax},
      {head + repeat(R"({"a":)", 300) + R"({"b" 1})", "extra: expected `:` at line 1 column 1527",
       Kind::kSyntax},
      {head + repeat("[", 200) + R"("\x")", "extra: invalid escape at line 1 column 224",
       Kind::kSyntax},
      // A declared field is read, not skipped: a container there is the wrong type.
      {R"({"query":"x","top_k":)" + repeat("[", 200) + repeat("]", 200) + "}",
       "top_k: invalid type: sequence, expected u64 at line 1 column 21", Kind::kShape},
  });
}

TEST(JsonReader, ControlCharacterPositionsInKeptAndSkippedStrings) {
  const std::string control = "control character (\\u0000-\\u001F) found while parsing a string";
  expect_faults<Query>({
      // A skipped string stops before the control character, even a line feed.
      {"{\"query\":\"x\",\"extra\":\"a\tb\"}", "extra: " + control + " at line 1 column 23",
       Kind::kSyntax},
      {"{\"query\":\"x\",\"extra\":\"a\nb\"}", "extra: " + control + " at line 1 column 23",
       Kind::kSyntax},
      {"{\"query\":\"x\",\"extra\":{\"a\tb\":1}}", "extra: " + control + " at line 1 column 24",
       Kind::kSyntax},
      {"{\"query\":\"x\",\"extra\":[1,\"\r\"]}", "extra: " + control + " at line 1 column 25",
       Kind::kSyntax},
      // A kept string (the tab case is above), and the key compared before its
      // value is skipped, stop after it.
      {"{\"query\":\"a\nb\"}", "query: " + control + " at line 2 column 0", Kind::kSyntax},
      {"{\"query\":\"x\",\"a\tb\":1}", control + " at line 1 column 16", Kind::kSyntax},
  });
}

// The declared order follows kFields, while kSorted orders keys by name at every level, including
// inside the notes. The double 2500000 is written as 2500000.0, and nullopt is written as null.
// The declared text is then read back through parse_json, whose Result is true on success.
TEST(JsonReader, WritesDeclaredRecordsInEitherOrder) {
  Customer c{"C", "N", 2500000.0, {"a"}, {{"t", "b", "n"}}, std::nullopt};
  JsonWriter declared;
  write_json_value(declared, c);
  EXPECT_EQ(declared.text(), R"({"id":"C","name":"N","deal_value":2500000.0,"tags":["a"],)"
                             R"("notes":[{"timestamp":"t","author":"b","note":"n"}],"page":null})");
  JsonWriter sorted(JsonWriter::KeyOrder::kSorted);
  write_json_value(sorted, c);
  EXPECT_EQ(sorted.text(),
            R"({"deal_value":2500000.0,"id":"C","name":"N",)"
            R"("notes":[{"author":"b","note":"n","timestamp":"t"}],"page":null,"tags":["a"]})");
  auto back = parse_json<Customer>(declared.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->notes[0].note, "n");
}

}  // namespace
}  // namespace tallowmere
