/*
 * Turns what an operator pasted into a bare key, looks such a key up by name, and describes it
 * without revealing it. Every value that the lookup returns has gone through NormalizePiKey,
 * whichever source it came from. The shape check is separate: text that could not be reduced to a
 * key comes back as it was, and PiKeyShapeProblem then has a reason to give.
 */
#include "backends/vendors/pi/key.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "vault/service.h"

namespace qv::vendors {
namespace {

constexpr size_t kMinKeySize = 8;

struct Credential {
  std::string Key;
  std::string APIKey;

  static void Fields(auto& self, auto&& field) {
    field("key", self.Key);
    field("api_key", self.APIKey);
  }
};

}  // namespace

std::string NormalizePiKey(std::string_view text) {
  // For text that only resembles JSON, such as {'key': 'abc'}, which gives abc. The quote right
  // before the name keeps "api_key" from matching.
  static const Regex kKeyMember(R"(["']key["']\s*:\s*["']([^"']+)["'])");
  text = Trim(text);
  if (!text.starts_with('{')) return std::string(text);
  if (const auto credential = json::Decode<Credential>(text)) {
    if (std::string key = FirstNonBlank(credential->Key, credential->APIKey); !key.empty()) return key;
  }
  const auto member = kKeyMember.Find(text);
  // Without a match the braces stay in the result, and PiKeyShapeProblem reports them.
  return std::string(member ? Trim((*member)[1]) : text);
}

std::optional<std::string> ResolvePiKey(const Context& ctx, std::string_view name) {
  name = Trim(name);
  if (name.empty()) return std::nullopt;
  const config::Resolved setting = config::Resolve(name);
  if (setting.Source == config::kSourceEnvironment || setting.Source == config::kSourceEnvFile) {
    return NormalizePiKey(setting.Value);
  }
  // A vault that can be opened is asked itself, since the settings hold only an earlier copy.
  if (const auto secrets = vault::Active(); secrets->Configured()) {
    const auto stored = secrets->Resolve(ctx, config::Current()->Environment, 0, name);
    // The vault's answer is final: a name it does not yield gives nothing, even if the settings
    // still hold a copy.
    return stored ? std::optional(NormalizePiKey(*stored)) : std::nullopt;
  }
  if (setting.Source == config::kSourceSecretsStore) return NormalizePiKey(setting.Value);
  return std::nullopt;
}

std::string PiKeyShapeProblem(std::string_view key) {
  if (key.empty()) return "the secret is empty";
  // Tested before the quotes, since JSON usually holds both and the braces tell more.
  if (ContainsAnyChar(key, "{}[]")) return "the secret holds braces, so it looks like JSON rather than a key";
  if (ContainsAnyChar(key, "\"'`")) {
    return "the secret holds quotes, so it looks like a quoted string rather than a key";
  }
  if (ContainsAnyChar(key, " \t\r\n")) {
    return "the secret holds whitespace, so it looks like more than one key";
  }
  if (key.size() < kMinKeySize) return "the secret is too short to be an API key";
  return {};
}

std::string PiKeyFingerprint(std::string_view key) {
  // The precision cuts the hash to its first eight hex digits, enough to compare two keys by eye.
  return fmt::format("{} chars, sha256 {:.8}", key.size(), crypto::Sha256Hex(key));
}

}  // namespace qv::vendors
