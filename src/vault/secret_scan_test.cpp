#include "vault/secret_scan.h"

#include <string>
#include <utility>

#include <gmock/gmock.h>

#include "vault/testing.h"

namespace qv::vault {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

const std::string kBegin = "-----BEGIN RSA PRIVATE KEY-----";
const std::string kEnd = "-----END RSA PRIVATE KEY-----";

std::string Token(char fill) { return "ghp_" + std::string(36, fill); }

TEST(SecretScanTest, RedactsKnownValuesAndThenShapes) {
  test::ScopedSecrets secrets({{"global/T", Token('k')}});
  EXPECT_THAT(RedactSecrets("nothing"), FieldsAre("nothing", IsEmpty(), 0));
  EXPECT_THAT(RedactSecrets(
                  Join({R"(pwd="changeme" password: 'password1')", Token('a'), Token('k'), Token('b')}, " ")),
              FieldsAre(R"(pwd="changeme" password: '[REDACTED:hardcoded_password]' )"
                        "[REDACTED:github_pat] [global/T] [REDACTED:github_pat]",
                        ElementsAre("vault", "github_pat", "hardcoded_password"), 4));
}

TEST(SecretScanTest, RedactsAPrivateKeyAsAWhole) {
  const std::string line(64, 'Q');
  const std::pair<std::string, std::string> cases[] = {
      {kBegin + "\nany thing\n" + kEnd + "\nafter", "#\nafter"},
      {kBegin + "\r\n  " + line + "\r\n  AB==\r\nsome prose", "#\r\nsome prose"},
      {kBegin + "\n" + line + "\n\nword", "#\n\nword"},
      {kBegin + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A\n\n" + line, "#"},
      {kBegin + "\\n" + line + "\\nAB==\"}", "#\"}"},
      {kBegin + "\n" + line + "\n" + line + "... (cut)", "#... (cut)"},
      {kBegin + " starts a key; " + kBegin + "\nAB\n" + kEnd, "# starts a key; #"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(RedactSecrets(text).Text, ReplaceAll(expected, "#", "[REDACTED:private_key]"));
  }
}

TEST(SecretScanTest, AStoredKeyDoesNotShieldAnother) {
  const auto key = [](char fill) {
    return Join({kBegin, "CommonFirstLine", std::string(64, fill), kEnd}, "\n");
  };
  test::ScopedSecrets secrets({{"global/KEY", key('A') + "\n"}});
  EXPECT_THAT(RedactSecrets(key('A') + "\n"), FieldsAre("[global/KEY]", ElementsAre("vault"), testing::_));
  EXPECT_THAT(RedactSecrets(key('B')), FieldsAre("[REDACTED:private_key]", ElementsAre("private_key"), 1));
}

TEST(SecretScanTest, ReportsEachShapeOnceWithoutTheSecret) {
  test::ScopedSecrets secrets({{"global/T", "stored-value"}});
  const std::string padding(40, ' ');
  EXPECT_THAT(ScanSecrets("sk-ant-" + std::string(40, 'x') + R"( password="changeme")"), IsEmpty());
  EXPECT_THAT(ScanSecrets(Join({R"(password="changeme" pwd="hunter2hunter2")", Token('a'), Token('b'),
                                "stored-value", "gitea_token" + padding + "=" + std::string(40, 'f')},
                               " ")),
              ElementsAre(FieldsAre("vault_secret", "(a stored vault secret appears in the diff)"),
                          FieldsAre("github_pat", "[REDACTED:github_pat]"),
                          FieldsAre("gitea_token", "gitea_token" + padding + "=[REDA..."),
                          FieldsAre("hardcoded_password", R"(pwd="[REDACTED:hardcoded_password]")")));
}

}  // namespace
}  // namespace qv::vault
