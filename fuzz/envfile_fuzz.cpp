// The input is a .env file.

#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/harness.h"
#include "platform/envfile/envfile.h"

namespace qv::fuzz {
namespace {

// The format has no escapes, so white space or a quote at either end of a value may be lost.
bool IsExpressible(std::string_view value) { return Trim(Trim(value), "\"'") == value; }

}  // namespace

void Run(std::string_view input) {
  envfile::Values values = envfile::ParseText(input);
  for (const auto& [key, value] : values) {
    Require(envfile::IsValidKey(key) && !value.contains('\n') && input.contains(value));
    const envfile::Values reread = envfile::ParseText(envfile::FormatLine(key, value));
    Require(reread.size() == 1 && reread.contains(key));
    if (IsExpressible(value)) RequireEqual(reread.at(key), value);
  }

  // Nothing reaches into a later line, as an open quote or a backslash does in a shell.
  values["LAST"] = "a b";
  Require(envfile::ParseText(std::string(input) + "\n" + envfile::FormatLine("LAST", "a b")) == values);
}

}  // namespace qv::fuzz
