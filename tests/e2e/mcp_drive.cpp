#include "e2e/mcp_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc/proc.h"
#include "support/source_path.h"

namespace qv::test {

json::Value DriveMcp(json::Object scenario) {
  const auto output = proc::Run(Context::Background(), {"node", SourcePath("tests/peers/mcp_client.mjs")},
                                {.Stdin = json::Encode(scenario)});
  EXPECT_TRUE(output) << output.error();
  if (!output) return {};
  auto seen = json::Parse(output->Stdout);
  EXPECT_TRUE(seen) << output->Stdout << output->Stderr;
  if (!seen) return {};
  EXPECT_FALSE(seen->Has("failure")) << (*seen)["failure"].String();
  return *seen;
}

std::vector<json::Value> Results(const json::Value& seen) {
  std::vector<json::Value> texts;
  for (const json::Value& call : seen["calls"].Items()) {
    EXPECT_FALSE(call.Has("protocolError"))
        << call["name"].String() << ": " << call["protocolError"].String();
    EXPECT_FALSE(call["isError"].Bool()) << call["name"].String();
    EXPECT_THAT(call["content"].Items(), ::testing::SizeIs(1)) << call["name"].String();
    auto text = json::Parse(call["content"][0]["text"].String());
    EXPECT_TRUE(text && text->IsObject()) << call["name"].String();
    texts.push_back(text.value_or(json::Value()));
  }
  return texts;
}

}  // namespace qv::test
