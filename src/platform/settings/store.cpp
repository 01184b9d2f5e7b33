#include "platform/settings/store.h"

#include <utility>

#include "base/text.h"
#include "platform/config/config.h"

namespace qv::settings {
namespace {

json::Value Decode(const json::Raw& stored) {
  return json::Parse(stored.Text).value_or(json::Value(stored.Text));
}

json::Value Unwrapped(const json::Value& value) {
  return value.IsString() ? json::Parse(value.String()).value_or(json::Value()) : value;
}

}  // namespace

json::Value Get(const Context& ctx, db::Execer* db, std::string_view key, const json::Value& fallback) {
  return GetE(ctx, db, key, fallback).value_or(fallback);
}

Result<json::Value> GetE(const Context& ctx, db::Execer* db, std::string_view key,
                         const json::Value& fallback) {
  if (db == nullptr) return kErrNoDatabase;
  const auto stored =
      TRY(db->QueryOptional<json::Raw>(ctx, "SELECT value FROM settings WHERE key = $1", key));
  const json::Value value = stored ? Decode(*stored) : json::Value();
  return value.IsNull() ? fallback : value;
}

int64_t GetInt(const Context& ctx, db::Execer* db, std::string_view key, int64_t fallback) {
  return ToInt(Get(ctx, db, key), fallback);
}

bool GetBool(const Context& ctx, db::Execer* db, std::string_view key, bool fallback) {
  return ToBool(Get(ctx, db, key), fallback);
}

std::string GetString(const Context& ctx, db::Execer* db, std::string_view key, std::string_view fallback) {
  const std::string text = Get(ctx, db, key).AsString().value_or(std::string(fallback));
  return text.starts_with('"') ? json::Decode<std::string>(text).value_or(text) : text;
}

int64_t ToInt(const json::Value& value, int64_t fallback) {
  const json::Value number = Unwrapped(value);
  return number.IsNumber() ? number.Int() : fallback;
}

double ToFloat(const json::Value& value, double fallback) {
  return Unwrapped(value).AsDouble().value_or(fallback);
}

bool ToBool(const json::Value& value, bool fallback) {
  if (value.IsNumber()) return value.Double() != 0;
  if (!value.IsString()) return value.AsBool().value_or(fallback);
  return config::ParseSwitch(Trim(value.String())).value_or(false);
}

Values GetMany(const Context& ctx, db::Execer* db, const std::vector<std::string>& keys) {
  Values values;
  if (db == nullptr || keys.empty()) return values;
  const auto rows = db->Query<std::pair<std::string, json::Raw>>(
      ctx, "SELECT key, value FROM settings WHERE key = ANY($1)", keys);
  if (!rows) return values;
  for (const auto& [key, stored] : *rows) {
    if (json::Value value = Decode(stored); !value.IsNull()) values.Stored.Set(key, std::move(value));
  }
  return values;
}

Status Set(const Context& ctx, db::Execer* db, std::string_view key, const json::Value& value) {
  if (db == nullptr) return {};
  TRY(db->Exec(ctx, R"(
      INSERT INTO settings (key, value) VALUES ($1, $2::jsonb)
      ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW())",
               key, value));
  return {};
}

}  // namespace qv::settings
