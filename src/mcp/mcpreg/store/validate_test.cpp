/*
 * Tests Input::Validate without a database: one test for the message of each fault, one for the
 * normalised result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "mcp/mcpreg/records.h"
#include "support/matchers.h"

namespace qv::mcpreg {
namespace {

// Names, presets and transports are matched by case, hence the faults in "Docs", "Custom" and
// "HTTP".
TEST(McpValidateTest, NamesTheFirstFault) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name": "Docs"})", "name must match ^[a-z0-9_]{1,32}$"},
      {R"({"preset": "Custom"})", R"(unknown preset "Custom")"},
      {R"({"transport": "HTTP"})", "transport must be stdio or http"},
      {R"({"transport": "http", "url": "ftp://h/"})", "an http server needs an http(s) URL"},
      {R"({"transport": "http", "url": "https://u:p@h/"})",
       "put credentials in a header secret, not in the URL"},
      {R"({"command": " "})", "a stdio server needs a command"},
      {R"({"env": {" ": "global/A"}})", "a header or env entry has no name"},
      {R"({"headers": {"Auth": "tok3n"}})", "Auth must be a secrets-store ref (scope/NAME), not a value"},
      {R"({"vendors": ["pi"]})", "vendors may name anthropic, openai or google only"},
  };
  for (const auto& [change, message] : cases) {
    // Each case starts from a valid stdio definition and overlays its JSON, so the fields it does
    // not mention stay valid and the expected message can only come from the change.
    Input input{.Name = "docs", .Transport = "stdio", .Command = "run"};
    ASSERT_OK(json::DecodeInto(change, input));
    EXPECT_THAT(input.Validate(), test::FailsWith(message));
  }
}

TEST(McpValidateTest, Normalises) {
  // The display name has 200 two-byte letters and must keep 128 of them, which shows that the
  // limit counts characters and not bytes.
  Input input{.Name = " docs ",
              .DisplayName = Repeat("é", 200),
              .Transport = "http",
              .Command = "run",
              .Args = {"a"},
              .URL = " HTTPS://h/mcp ",
              .Headers = {{"Auth", "vault:global/A"}},
              .Vendors = {" openai", "anthropic", "openai"}};
  ASSERT_OK(input.Validate());
  const Input want{.Name = "docs",
                   .DisplayName = Repeat("é", 128),
                   .Preset = "custom",
                   .Transport = "http",
                   .URL = "https://h/mcp",
                   .Headers = {{"Auth", "global/A"}},
                   .Vendors = {"anthropic", "openai"}};
  // Comparing the encoded forms also covers what had to be cleared: Command and Args were given,
  // but an http server must end up without them.
  EXPECT_EQ(json::Encode(input), json::Encode(want));
}

}  // namespace
}  // namespace qv::mcpreg
