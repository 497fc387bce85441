// The JSON forms of the customer records and of a posted note, as the
// customer routes read and write them (fields in declaration order; the
// routes' writer sorts the keys). Pure declarations.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "src/crm/customer_store.h"

namespace tallowmere {

// The body of the add-note route.
struct NotePayload {
  std::string author;
  std::string note;
};

template <>
struct JsonRecord<CustomerNote> {
  static constexpr std::string_view kName = "CustomerNote";
  static constexpr auto kFields = std::array{
      json_field<&CustomerNote::timestamp>("timestamp"),
      json_field<&CustomerNote::author>("author"),
      json_field<&CustomerNote::note>("note"),
  };
};

template <>
struct JsonRecord<CustomerRecord> {
  static constexpr std::string_view kName = "CustomerRecord";
  static constexpr auto kFields = std::array{
      json_field<&CustomerRecord::id>("id"),
      json_field<&CustomerRecord::name>("name"),
      json_field<&CustomerRecord::company>("company"),
      json_field<&CustomerRecord::email>("email"),
      json_field<&CustomerRecord::phone>("phone"),
      json_field<&CustomerRecord::deal_value>("deal_value"),
      json_field<&CustomerRecord::tags>("tags"),
      json_field<&CustomerRecord::associated_docs>("associated_docs"),
      json_field<&CustomerRecord::notes>("notes"),
      json_field<&CustomerRecord::created_at>("created_at"),
      json_field<&CustomerRecord::updated_at>("updated_at"),
  };
};

template <>
struct JsonRecord<NotePayload> {
  static constexpr std::string_view kName = "NotePayload";
  static constexpr auto kFields = std::array{
      json_field<&NotePayload::author>("author"),
      json_field<&NotePayload::note>("note"),
  };
};

}  // namespace tallowmere
