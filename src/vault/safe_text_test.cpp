#include "vault/safe_text.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/config/testing.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

TEST(SafeTextTest, OutboundHidesASecretThatHoldsTheStateRoot) {
  const test::ScopedConfig config;
  const std::string& root = config.Root().Path();
  const std::string secret = "file:" + root + "?key=hunter2hunter2";
  const test::ScopedSecrets secrets({{"vault:global/STORE", secret}});
  EXPECT_EQ(Outbound(secret + " in " + root), "[vault:global/STORE] in [Agent-Root]");
}

}  // namespace
}  // namespace qv::vault
