#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"

// The operator's preferences in the table `settings`, one JSON value a key, read afresh on every call. `db`
// is null in a worker without a database. Unless a reader returns a Result, a missing key, a JSON null, a
// value of the wrong shape and a failed read all give the caller's fallback.
namespace qv::settings {

inline constexpr ErrorKind kErrNoDatabase{"settings: no database"};

json::Value Get(const Context& ctx, db::Execer* db, std::string_view key, const json::Value& fallback = {});

// Like Get, but a failed read is an error.
Result<json::Value> GetE(const Context& ctx, db::Execer* db, std::string_view key,
                         const json::Value& fallback = {});

int64_t GetInt(const Context& ctx, db::Execer* db, std::string_view key, int64_t fallback);
bool GetBool(const Context& ctx, db::Execer* db, std::string_view key, bool fallback);

// A text that was stored encoded twice reads as the plain text.
std::string GetString(const Context& ctx, db::Execer* db, std::string_view key, std::string_view fallback);

// A number, or a text that spells one. ToInt drops the fraction.
int64_t ToInt(const json::Value& value, int64_t fallback);
double ToFloat(const json::Value& value, double fallback);

// A boolean, a number other than zero, or one of the texts "1", "on", "yes" and "true". Any other text is
// false.
bool ToBool(const json::Value& value, bool fallback);

struct Values {
  json::Object Stored;  // Only the keys that have a value.

  int64_t Int(std::string_view key, int64_t fallback) const { return ToInt(Stored[key], fallback); }
  double Float(std::string_view key, double fallback) const { return ToFloat(Stored[key], fallback); }
  bool Bool(std::string_view key, bool fallback) const { return ToBool(Stored[key], fallback); }
};

// Reads all the keys in one query.
Values GetMany(const Context& ctx, db::Execer* db, const std::vector<std::string>& keys);

// Adds or replaces a setting. Without a database it does nothing and succeeds.
Status Set(const Context& ctx, db::Execer* db, std::string_view key, const json::Value& value);

}  // namespace qv::settings
