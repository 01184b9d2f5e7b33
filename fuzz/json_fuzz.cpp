// The input is a JSON text.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/harness.h"

namespace qv::fuzz {
namespace {

// Mixes scalars, an optional, a map and a list of itself, so that one input can drive conversion
// to C++ types through nested records.
struct Record {
  std::string Text;
  bool Flag = false;
  int32_t Small = 0;
  uint64_t Large = 0;
  double Real = 0;
  std::optional<Time> When;
  std::map<std::string, int64_t> Counts;
  std::vector<Record> Children;

  static void Fields(auto& self, auto&& field) {
    field("text", self.Text);
    field("flag", self.Flag);
    field("small", self.Small);
    field("large", self.Large);
    field("real", self.Real);
    field("when", self.When);
    field("counts", self.Counts);
    field("children", self.Children, json::kOmitEmpty);
  }
};

// Numbers count as doubles: past 2^53, the shortest digits of one spell a slightly different integer.
bool Same(const json::Value& a, const json::Value& b) {
  const auto same_member = [](const auto& x, const auto& y) {
    return x.first == y.first && Same(x.second, y.second);
  };
  if (a.GetType() != b.GetType()) return false;
  if (a.IsArray()) return std::ranges::equal(a.Items(), b.Items(), Same);
  // Members are compared pair by pair, so the same members in another order count as different.
  if (a.IsObject()) return std::ranges::equal(a.Members(), b.Members(), same_member);
  // For example, 9007199254740993 and 9007199254740992 become the same double and so pass as
  // equal.
  return a.IsNumber() ? a.Double() == b.Double() : a == b;
}

void CheckValue(const json::Value& value) {
  const std::string encoded = json::Encode(value);
  Require(utf8::IsValid(encoded) && !encoded.contains('\n'));
  const json::Value reread = json::Parse(encoded).value();
  Require(Same(reread, value));
  // Stricter than Same: the text must not change after a round trip, digits of numbers included.
  RequireEqual(json::Encode(reread), encoded);
  RequireEqual(json::Compact(json::EncodeIndented(value)).value(), encoded);
}

void CheckSpelling(std::string_view text) {
  RequireEqual(json::Compact(json::Indent(text).value()).value(), json::Compact(text).value());
  const std::string kept = json::Encode(json::ParseOrdered(text).value());
  // Compares the second writing with the first, not with the input, whose spacing the encoder need
  // not keep.
  RequireEqual(json::Encode(json::ParseOrdered(kept).value()), kept);
}

// The input may hold members that Record lacks, so the comparison starts from the record's own
// encoding.
void CheckRecord(const Record& record) {
  const std::string encoded = json::Encode(record);
  RequireEqual(json::Encode(json::Decode<Record>(encoded).value()), encoded);
}

}  // namespace

void Run(std::string_view input) {
  const bool valid = json::Valid(input);
  const Result<json::Value> value = json::Parse(input);
  const Result<Record> record = json::Decode<Record>(input);
  // All three readers must agree on what is a syntax error. Valid JSON that does not fit Record,
  // such as a text under "flag", may still fail to decode, but not with this error.
  Require(value.Is(json::kErrSyntax) == !valid && record.Is(json::kErrSyntax) == !valid);

  if (const auto first = json::FirstValue(input)) Require(json::Valid(*first));
  if (record) CheckRecord(*record);
  if (value) {
    CheckValue(*value);
    CheckSpelling(input);
    if (value->IsString()) RequireEqual(json::Unquote(json::FirstValue(input).value()), value->String());
  }
}

}  // namespace qv::fuzz
