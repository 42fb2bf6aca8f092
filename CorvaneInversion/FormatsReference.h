#pragma once
// The user's reference of the file formats (docs/formats.md): the field
// tables of the survey, settings and result records, composed from the
// records' own field tables (key, type, default, required, checks) and a
// hand-kept note per field with what the records cannot know (unit, meaning,
// and for a setting the group it belongs to).
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/records/JsonRecord.h"

namespace Corvane::formats {

// What the records cannot know about one field.
struct FieldNote {
    const char* record;      // record class, such as "TEMData"
    const char* field;       // field name, as in the record's table
    const char* unit;        // "" where the value has none
    const char* meaning;     // one line
    const char* group = "";  // settings only: forward, inversion, constraints, doi, server
    // Where a survey sees the field otherwise than its table says:
    const char* key = "";       // the key a survey gives, where it is not the field name
    const char* type = "";      // the value a survey gives under that key
    const char* required = "";  // where a record check supplies or replaces the field
};

// The hand-kept notes of every documented record.
const std::vector<FieldNote>& field_notes();

// The checks of an array type in words: "at least 1 value; each > 0".
std::string describe_array(const ArrayValidator& type);
// The checks of a field in words: its bounds, listed values and array checks.
std::string describe_checks(const FieldOpts& opts);

// The reference: `template_text` with each placeholder line replaced by a
// table. "@fields Record@" gives the fields of a record in declaration order,
// "@settings group@" the settings of a group. Fails (ValueError, naming the
// field) when a field of a documented record has no note, a note names no
// field, a setting has no known group, or a placeholder names no record.
std::string compose_reference(std::string_view template_text, const std::vector<FieldNote>& notes);

}  // namespace Corvane::formats
