/*
 * Derives the strings by which the registry compares tools, and the names it builds for them and
 * their secrets. A schema hash and the hash of a capped description join into a tool's version.
 * Lists of tools become maps by tool name, and ToolSetHash digests such a map into one value. The
 * derived names replace foreign characters through Underscored, so one rule covers variables,
 * vault references and tools.
 */
#include "mcp/mcpreg/formats.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::mcpreg {
namespace {

constexpr size_t kMaxDescription = 2000;

std::string SecretName(std::string_view server, std::string_view key) {
  return fmt::format("MCP_{}_{}", Underscored(ToUpper(server)), Underscored(ToUpper(key)));
}

}  // namespace

std::string StoredDescription(std::string_view description) { return Cap(description, kMaxDescription); }

std::string SchemaHash(const json::Value& schema) {
  if (schema.IsNull()) return crypto::Sha256Hex("{}");
  // Reading it back sorts the keys of an ordered object and gives each number its shortest form.
  const Result<json::Value> canonical = json::Parse(json::Encode(schema));
  // If the text cannot be read back, the schema's own encoding is hashed, with the keys in the
  // order it holds them.
  return crypto::Sha256Hex(json::Encode(canonical ? *canonical : schema));
}

std::string ToolVersion(std::string_view schema_hash, std::string_view description) {
  // The cap is applied here as well, so a full description and its stored form give the same
  // version.
  return fmt::format("{}:{}", schema_hash, crypto::Sha256Hex(StoredDescription(description)));
}

bool VersionChanged(std::string_view approved, const DiscoveredTool& tool) {
  if (!approved.contains(':')) return approved != tool.SchemaSHA256;
  return approved != ToolVersion(tool.SchemaSHA256, tool.Description);
}

StringMap<std::string> Versions(const std::vector<DiscoveredTool>& tools) {
  StringMap<std::string> versions;
  for (const DiscoveredTool& tool : tools) {
    versions[tool.Name] = ToolVersion(tool.SchemaSHA256, tool.Description);
  }
  return versions;
}

std::string ToolSetHash(const StringMap<std::string>& values) {
  crypto::Hasher hasher;
  // The map yields its names in order, so the order of discovery does not matter: {b: y, a: x} is
  // hashed as "a\nx\nb\ny\n".
  for (const auto& [name, value] : values) hasher.Update(name).Update("\n").Update(value).Update("\n");
  return hasher.HexDigest();
}

std::string HashOfDiscovered(const std::vector<DiscoveredTool>& tools) {
  StringMap<std::string> schemas;
  for (const DiscoveredTool& tool : tools) schemas[tool.Name] = tool.SchemaSHA256;
  return ToolSetHash(schemas);
}

std::string HashOfTools(const std::vector<Tool>& tools) { return HashOfDiscovered(AsDiscovered(tools)); }

std::string HeldHash(const std::vector<HeldTool>& tools) {
  return ToolSetHash(Versions(AsDiscovered(tools)));
}

bool IsServerName(std::string_view name) {
  static const Regex kName("^[a-z0-9_]{1,32}$");
  return kName.Matches(name);
}

std::string SecretEnvName(std::string_view server, std::string_view key) {
  return "QVK_" + SecretName(server, key);
}

std::string SecretRef(std::string_view server, std::string_view key) {
  return "global/" + SecretName(server, key);
}

std::string FullToolName(std::string_view server, std::string_view tool) {
  // Dashes stay in the tool's name and the server's name goes in as it is: git_hub with a.b-cé
  // gives mcp__git_hub__a_b-c_.
  return fmt::format("mcp__{}__{}", server, Underscored(tool, "-"));
}

std::string Underscored(std::string_view text, std::string_view also) {
  std::string plain;
  // Goes by characters and not by bytes, so é, which is two bytes in UTF-8, gives one underscore.
  for (const char32_t rune : utf8::Runes(text)) {
    const char c = rune < 0x80 ? static_cast<char>(rune) : '_';
    plain += ascii::IsAlnum(c) || also.contains(c) ? c : '_';
  }
  return plain;
}

}  // namespace qv::mcpreg
