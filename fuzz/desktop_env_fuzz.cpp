// The input is the shared .env file as the desktop shell reads it.

#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "desktop/startup/env.h"
#include "fuzz/harness.h"

namespace qv::fuzz {
namespace {

bool IsName(std::string_view key) {
  return !key.empty() &&
         key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
             std::string_view::npos;
}

// A value that the grammar keeps as written: no blank or quote at its ends.
bool IsPlain(std::string_view value) {
  return !value.empty() && Trim(value) == value && Trim(value, "\"'") == value;
}

}  // namespace

void Run(std::string_view input) {
  const startup::ParsedEnv parsed = startup::ParseEnvText(input);
  for (const std::string& warning : parsed.Warnings) Require(warning.starts_with("line "));
  for (const auto& [key, value] : parsed.Values) {
    Require(IsName(key) && !value.contains('\n'));
    // A line appended for a key wins over every earlier one, and reads back as it was written.
    if (IsPlain(value)) {
      const std::string appended = std::string(input) + "\n" + key + "=" + value + "\n";
      RequireEqual(*startup::Lookup(startup::ParseEnvText(appended).Values, key), value);
    }
  }
  const std::string last = std::string(input) + "\nexport LAST_KEY='a = b '\n";
  RequireEqual(startup::Lookup(startup::ParseEnvText(last).Values, "LAST_KEY").value_or("?"), "a = b ");

  const startup::ServicePorts ports = startup::ReadServicePorts(parsed.Values);
  Require(ports.WebPort != 0 && ports.WorkerPort != 0 && ports.WebPort != ports.WorkerPort);
  for (const size_t limit : {0, 1, 12}) {
    Require(utf8::Count(startup::ShortenText(input, limit)) <= limit);
  }
}

}  // namespace qv::fuzz
