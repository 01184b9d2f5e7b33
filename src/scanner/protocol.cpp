/*
 * Turns the text of a request into a ScanRequest in two passes. The first runs over the whole
 * text, so malformed JSON is reported before any wrong field; the second walks views of the same
 * text, and a Read overload chosen by the target's type fills each field. An error carries a
 * pointer to where reading stopped, from which ParseRequest works out line and column. The views
 * must therefore point into the original text, never into a copy.
 */
#include "scanner/protocol.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>

#include "base/json.h"
#include "base/text.h"

namespace qv::scanner {
namespace {

// The detail of an error: the place in the request where reading stopped.
struct StoppedAt {
  const char* Place;
};

// The place is just past the value: for {"deadline_ms":-1} that is column 17, after the "-1".
Error After(std::string_view value, const Error& error) {
  return error.WithDetail(StoppedAt{value.data() + value.size()});
}

// The functions below take the source text of one value, which is known to be JSON.

std::vector<std::string_view> ItemsOf(std::string_view array) {
  std::vector<std::string_view> items;
  json::Reader reader(array);
  reader.EnterArray();
  while (reader.NextItem()) items.push_back(reader.Skip());
  return items;
}

Status Read(std::string_view value, std::string& text) {
  if (!value.starts_with('"')) return After(value, Error("invalid type: expected a string"));
  return json::DecodeInto(value, text);
}

Status Read(std::string_view value, uint64_t& number) {
  // The source text itself must be a plain unsigned number, so -1 and 1e3 are refused although
  // both are JSON numbers.
  const std::optional<uint64_t> parsed = ParseUint(value);
  if (!parsed) return After(value, Error("invalid value: expected an unsigned 64-bit integer"));
  number = *parsed;
  return {};
}

// Declared ahead because the template in Field finds only overloads declared before it, while the
// definition needs ReadRecord and so Field itself.
Status Read(std::string_view value, std::vector<FileRef>& files);

enum class Presence { kRequired, kOptional };

// Ties a key to the variable it fills. Fill keeps a reference to the target, which must outlive
// the Field.
struct Field {
  template <class T>
  Field(std::string_view name, T& target, Presence presence = Presence::kRequired)
      : Name(name),
        Required(presence == Presence::kRequired),
        Fill([&target](std::string_view value) { return Read(value, target); }) {}

  std::string_view Name;
  bool Required;
  std::function<Status(std::string_view value)> Fill;
};

// The order of `fields` is the order of the array's values, so reordering a list of fields changes
// what requests in this form mean. Optional fields count too.
Status ReadByPosition(std::string_view array, std::span<const Field> fields) {
  const std::vector<std::string_view> items = ItemsOf(array);
  if (items.size() != fields.size()) {
    return After(array, Errorf("invalid length {}, expected {} elements", items.size(), fields.size()));
  }
  for (size_t i = 0; i < items.size(); ++i) TRY(fields[i].Fill(items[i]));
  return {};
}

Status ReadByName(std::string_view object, std::span<const Field> fields) {
  std::set<std::string_view> seen;
  json::Reader reader(object);
  reader.EnterObject();
  while (const auto key = reader.NextKey()) {
    const auto field = std::ranges::find(fields, *key, &Field::Name);
    // The value is read past before the key is judged, so that the reader stands at the next key
    // even when this one is unknown.
    const std::string_view value = reader.Skip();
    if (field == fields.end()) continue;
    if (!seen.insert(field->Name).second) return After(value, Errorf("duplicate field `{}`", field->Name));
    TRY(field->Fill(value));
  }
  // An absent optional field is not touched and keeps the value its target had.
  for (const Field& field : fields) {
    if (field.Required && !seen.contains(field.Name)) {
      return After(object, Errorf("missing field `{}`", field.Name));
    }
  }
  return {};
}

Status ReadRecord(std::string_view value, std::initializer_list<Field> fields) {
  if (value.starts_with('{')) return ReadByName(value, fields);
  if (value.starts_with('[')) return ReadByPosition(value, fields);
  return After(value, Error("invalid type: expected an object"));
}

Status Read(std::string_view value, std::vector<FileRef>& files) {
  if (!value.starts_with('[')) return After(value, Error("invalid type: expected an array"));
  for (std::string_view item : ItemsOf(value)) {
    FileRef& file = files.emplace_back();
    TRY(ReadRecord(item, {{"id", file.ID}, {"path", file.Path}}));
  }
  return {};
}

Result<ScanRequest> ReadRequest(std::string_view text) {
  json::Reader reader(text);
  const std::string_view value = reader.Skip();
  // This must come before ReadRecord, since the functions above rely on valid JSON. It also
  // refuses anything after the top-level value.
  if (const Status valid = reader.Finish(); !valid) {
    return valid.error().WithDetail(StoppedAt{reader.StoppedAt()});
  }

  ScanRequest request;
  TRY(ReadRecord(value,
                 {{"needle", request.Needle},
                  {"max_file_bytes", request.Limits.MaxFileBytes, Presence::kOptional},
                  {"max_line_bytes", request.Limits.MaxLineBytes, Presence::kOptional},
                  {"deadline_ms", request.DeadlineMs, Presence::kOptional},
                  {"max_candidates_per_file", request.Limits.MaxCandidatesPerFile, Presence::kOptional},
                  {"files", request.Files}}));
  return request;
}

}  // namespace

Result<ScanRequest> ParseRequest(std::string_view text) {
  Result<ScanRequest> request = ReadRequest(text);
  if (request) return request;
  const auto* stopped = request.error().As<StoppedAt>();
  // An error without a place is reported at the end of the text.
  const std::string_view read = stopped ? std::string_view(text.data(), stopped->Place) : text;
  const size_t line_start = read.rfind('\n') + 1;
  return Errorf("{} at line {} column {}", request.error(), CountOf(read, "\n") + 1,
                read.size() - line_start);
}

}  // namespace qv::scanner
