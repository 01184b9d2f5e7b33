/*
 * Checks a server definition and rewrites it into the form that is stored. Validate works through
 * the fields in a fixed order and returns the first fault, by which time earlier fields may
 * already have been rewritten.
 */
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/policy/presets.h"
#include "mcp/mcpreg/records.h"
#include "platform/catalog/models.h"
#include "vault/ref.h"

namespace qv::mcpreg {
namespace {

constexpr size_t kMaxDisplayName = 128;

Result<std::string> CanonicalURL(std::string_view text) {
  const Result<url::URL> parsed = url::Parse(Trim(text));
  if (!parsed || !parsed->IsHttp()) return Error("an http server needs an http(s) URL");
  if (parsed->User) return Error("put credentials in a header secret, not in the URL");
  return parsed->String();
}

// Accepts a ref with or without the prefix and keeps it without: "vault:global/A" becomes
// "global/A". The error names the key and not the value, which may be a secret typed in by
// mistake.
Result<StringMap<std::string>> BareRefs(StringMap<std::string> entries) {
  for (auto& [key, value] : entries) {
    if (IsBlank(key)) return Error("a header or env entry has no name");
    value = std::string(TrimPrefix(value, vault::kRefValuePrefix));
    if (!vault::ParseRef(value)) {
      return Errorf("{} must be a secrets-store ref (scope/NAME), not a value", key);
    }
  }
  return entries;
}

Result<std::vector<std::string>> KnownVendors(const std::vector<std::string>& given) {
  std::vector<std::string> vendors;
  for (const std::string& vendor : given) {
    if (!IsOneOf(vendors.emplace_back(Trim(vendor)),
                 {catalog::kAnthropic, catalog::kOpenAI, catalog::kGoogle})) {
      return Error("vendors may name anthropic, openai or google only");
    }
  }
  return SortedUnique(std::move(vendors));
}

}  // namespace

Status Input::Validate() {
  Name = std::string(Trim(Name));
  if (!IsServerName(Name)) return Error("name must match ^[a-z0-9_]{1,32}$");
  Preset = Or(Preset, kPresetCustom);
  if (FindPreset(Preset) == nullptr) return Errorf("unknown preset {}", Quoted(Preset));
  // Uses the Name trimmed above as the fallback, so it has to come after it.
  DisplayName = Cap(Or(Trim(DisplayName), Name), kMaxDisplayName);

  // Fields of the other transport are cleared, so that leftovers are neither stored nor taken for
  // a changed launch. Headers and Env are checked for both transports.
  if (Transport == kHttp) {
    URL = TRY(CanonicalURL(URL));
    Command.clear();
    Args.clear();
  } else if (Transport == kStdio) {
    if (IsBlank(Command)) return Error("a stdio server needs a command");
    URL.clear();
  } else {
    return Error("transport must be stdio or http");
  }

  Headers = TRY(BareRefs(Headers));
  Env = TRY(BareRefs(Env));
  Vendors = TRY(KnownVendors(Vendors));
  return {};
}

}  // namespace qv::mcpreg
