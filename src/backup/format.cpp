#include "backup/format.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/path.h"

namespace qv::backup {
namespace {

// Part of every key check ever written: it must never change.
constexpr std::string_view kKeyCheckLabel = "quorvantelisk-backup-keycheck";
static_assert(kKeyCheckLabel.size() == 29);

}  // namespace

bool Manifest::HasPart(std::string_view part) const { return std::ranges::find(Parts, part) != Parts.end(); }

std::string_view PartOf(std::string_view member) {
  if (member.starts_with("database/")) return kPartDatabase;
  if (member.starts_with("skills/") || member.starts_with("skill-libraries/")) return kPartSkills;
  if (member.starts_with("results/")) return kPartResults;
  return kPartSecrets;
}

std::vector<std::string> CanonicalParts(const std::vector<std::string_view>& marked) {
  std::vector<std::string> parts;
  for (const std::string_view part : kParts) {
    if (std::ranges::find(marked, part) != marked.end()) parts.emplace_back(part);
  }
  return parts;
}

std::string LegacyName(std::string_view name) {
  const std::string cleaned = path::kSlash.Clean("/" + std::string(name));
  return cleaned.substr(1);
}

std::string KeyCheck(std::string_view key) {
  return HexEncode(crypto::HmacSha256(key, kKeyCheckLabel).substr(0, 16));
}

Result<std::string> DeriveKey(const Context& ctx, std::string_view passphrase, std::string_view salt,
                              int64_t iterations) {
  return crypto::Pbkdf2Sha256(ctx, passphrase, salt, iterations, crypto::kAesKeySize);
}

}  // namespace qv::backup
