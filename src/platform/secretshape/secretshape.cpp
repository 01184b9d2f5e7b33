#include "platform/secretshape/secretshape.h"

#include <string>

#include "base/collections.h"
#include "base/text.h"

namespace qv::secretshape {

bool Rule::Accepts(const RegexMatch& match) const {
  if (ExcludeVendorPrefix && match[0].starts_with("sk-ant-")) return false;
  return Kind != kHardcodedPassword || !IsPlaceholderPassword(match[Group]);
}

std::optional<RegexMatch> Rule::FirstMatch(std::string_view text) const {
  return Pattern.FindIf(text, [this](const RegexMatch& match) { return Accepts(match); });
}

std::span<const Rule> Rules() {
  static const Rule kRules[] = {
      {.Kind = "anthropic_api_key", .Pattern = Regex(R"(sk-ant-api\d{2}-[A-Za-z0-9_-]{20,})")},
      {.Kind = "openai_api_key",
       .Pattern = Regex(R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{32,})"),
       .ExcludeVendorPrefix = true},
      {.Kind = "aws_access_key", .Pattern = Regex(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)")},
      {.Kind = "github_pat", .Pattern = Regex(R"(\bghp_[A-Za-z0-9]{36}\b)")},
      {.Kind = "github_fine_grained", .Pattern = Regex(R"(\bgithub_pat_[A-Za-z0-9_]{82}\b)")},
      {.Kind = "github_token", .Pattern = Regex(R"(\bgh[ousr]_[A-Za-z0-9]{36}\b)")},
      {.Kind = "gitea_token",
       .Pattern = Regex(R"((?i)gitea[_-]?token["'\s]*[:=]["'\s]*([0-9a-f]{40}))"),
       .Group = 1},
      {.Kind = "slack_token", .Pattern = Regex(R"(\bxox[baprs]-[A-Za-z0-9-]{10,48}\b)")},
      {.Kind = "google_api_key", .Pattern = Regex(R"(\bAIza[A-Za-z0-9_-]{35}\b)")},
      {.Kind = "stripe_secret", .Pattern = Regex(R"(\bsk_live_[A-Za-z0-9]{24,}\b)")},
      {.Kind = "private_key",
       .Pattern = Regex(R"(-----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP) )?PRIVATE KEY-----)")},
      {.Kind = "telegram_bot_token", .Pattern = Regex(R"(\b\d{9,11}:AA[A-Za-z0-9_-]{33}\b)")},
      {.Kind = kHardcodedPassword,
       .Pattern = Regex(R"((?i)(?:password|passwd|pwd)\s*[:=]\s*["']([^"'\s]{8,})["'])"),
       .Group = 1},
  };
  return kRules;
}

bool IsPlaceholderPassword(std::string_view value) {
  const std::string lower = ToLower(value);
  return IsOneOf(lower,
                 {"changeme", "password", "secret", "your_password", "yourpassword", "placeholder", "example",
                  "none", "todo", "fixme", "your-password-here", "<password>", "<your-password>"}) ||
         ContainsAnyOf(lower, {"xxxxxx", "######", "******"});
}

}  // namespace qv::secretshape
