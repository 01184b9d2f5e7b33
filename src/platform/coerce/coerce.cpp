#include "platform/coerce/coerce.h"

#include "base/text.h"

namespace qv::coerce {

std::optional<int64_t> Int(const json::Value& value) {
  if (value.IsNumber()) return value.Int();
  if (value.IsString()) return ParseInt(Trim(value.String()));
  if (value.IsBool()) return value.Bool() ? 1 : 0;
  return std::nullopt;
}

std::optional<double> Float(const json::Value& value) {
  if (value.IsNumber()) return value.Double();
  if (value.IsString()) return ParseDouble(Trim(value.String()));
  if (value.IsBool()) return value.Bool() ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace qv::coerce
