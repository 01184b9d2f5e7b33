/*
 * Walks a JSON value and its schema together and stops at the first mismatch. CheckSchema starts
 * with an empty path, and Check calls itself for members and array elements with the path grown by
 * a name or an index, so that the error says where the value went wrong. Of the schema, only type,
 * properties, required, additionalProperties and items are read; other keywords constrain nothing.
 */
#include "mcp/server/schema.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/text.h"

namespace qv::mcp {
namespace {

std::string Where(std::string_view path) { return path.empty() ? "arguments" : std::string(path); }

bool HasType(const json::Value& value, std::string_view type) {
  if (type == "object") return value.IsObject();
  if (type == "array") return value.IsArray();
  if (type == "string") return value.IsString();
  if (type == "boolean") return value.IsBool();
  if (type == "number") return value.IsNumber();
  if (type == "integer") return value.IsNumber() && value.AsInt().has_value();
  if (type == "null") return value.IsNull();
  // A type name outside those above rules nothing out.
  return true;
}

Status Check(const json::Value& schema, const json::Value& value, const std::string& path) {
  if (const json::Value* type = schema.Find("type"); type != nullptr && type->IsString()) {
    if (!HasType(value, type->String())) {
      return Errorf("{}: expected {}", Where(path), type->String());
    }
  }
  if (value.IsObject()) {
    const json::Value& properties = schema["properties"];
    for (const std::string& name : schema["required"].Strings()) {
      if (!value.Has(name)) return Errorf("{}: missing required property {}", Where(path), Quoted(name));
    }
    // An unlisted member passes unchecked when this is absent or true; false refuses it, and an
    // object is the schema that it must fit.
    const json::Value* extra = schema.Find("additionalProperties");
    for (const auto& [name, member] : value.Members()) {
      // Member "b" under path "a" becomes "a.b"; at the top it is plain "b".
      const std::string inner = path.empty() ? name : fmt::format("{}.{}", path, name);
      if (const json::Value* property = properties.Find(name); property != nullptr) {
        TRY(Check(*property, member, inner));
      } else if (extra != nullptr && extra->IsBool() && !extra->Bool()) {
        return Errorf("{}: unexpected property {}", Where(path), Quoted(name));
      } else if (extra != nullptr && extra->IsObject()) {
        TRY(Check(*extra, member, inner));
      }
    }
  }
  if (value.IsArray()) {
    if (const json::Value* items = schema.Find("items"); items != nullptr) {
      for (size_t i = 0; i < value.Items().size(); ++i) {
        TRY(Check(*items, value.Items()[i], fmt::format("{}[{}]", Where(path), i)));
      }
    }
  }
  return {};
}

}  // namespace

Status CheckSchema(const json::Value& schema, const json::Value& value) { return Check(schema, value, ""); }

}  // namespace qv::mcp
