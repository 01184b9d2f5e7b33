/*
 * Lets backend tests state expected results and environments as tables. The two Expect functions
 * run the cases through ParseOutput or BuildEnv and fill in the parts that a case leaves out.
 */
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backends/vendors/backend.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/config/testing.h"

namespace qv::vendors {

// GoogleTest finds this by argument-dependent lookup when a comparison fails. AgentResult's Fields
// leaves out the usage, the error flag and the model, so they are added here.
inline void PrintTo(const AgentResult& result, std::ostream* out) {
  *out << json::Encode(json::Array{result, result.Usage, result.IsError, result.Model});
}

// The command line without the program.
inline proc::Argv Args(const Backend& backend, const CommandOpts& opts) {
  // The command must hold at least the program, or begin() + 1 would pass the end.
  const proc::Argv argv = backend.BuildCommand(Context::Background(), opts);
  return {argv.begin() + 1, argv.end()};
}

struct OutputCase {
  std::string Output;
  AgentResult Want;  // Without RawOutput. An empty SessionID stands for the caller's.
};

inline void ExpectResults(const Backend& backend, std::initializer_list<OutputCase> cases) {
  // Copied, because the expected result is completed below.
  for (OutputCase c : cases) {
    c.Want.RawOutput = c.Output;
    c.Want.SessionID = Or(c.Want.SessionID, "fallback");
    EXPECT_EQ(backend.ParseOutput(c.Output, "fallback"), c.Want);
  }
}

struct EnvCase {
  config::Values Configured;
  std::string_view Mode;
  proc::Env Want;  // What the program gets beyond the variables it always has.
};

inline void ExpectEnvironments(const Backend& backend, std::initializer_list<EnvCase> cases) {
  for (const EnvCase& c : cases) {
    // A fresh scope for each case, so that one case's settings do not reach the next.
    test::ScopedConfig config;
    proc::Env want = AgentEnv();
    want.SetAll(c.Want);
    for (const auto& [key, value] : c.Configured) config.SetEnv(key, value);
    EXPECT_EQ(backend.BuildEnv(c.Mode), want) << c.Mode << " with " << json::Encode(c.Configured);
  }
}

}  // namespace qv::vendors
