#include "platform/secretshape/secretshape.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::secretshape {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "kind secret" for each rule that fires.
std::vector<std::string> Hits(std::string_view text) {
  std::vector<std::string> hits;
  for (const Rule& rule : Rules()) {
    if (const auto match = rule.FirstMatch(text)) {
      hits.push_back(std::string(rule.Kind) + " " + match->Str(rule.Group));
    }
  }
  return hits;
}

// Samples are put together at run time, so that this file trips no secret scanner.
std::string Sample(std::string_view prefix, size_t length) {
  return std::string(prefix) + std::string(length, 'A');
}

TEST(SecretShapeTest, EachKeyFormatFiresItsOwnRuleFromItsShortestLength) {
  const struct {
    std::string Kind;
    std::string_view Prefix;
    size_t Length;
  } cases[] = {
      {"anthropic_api_key", "sk-ant-api03-", 20},
      {"openai_api_key", "sk-", 32},
      {"aws_access_key", "ASIA", 16},
      {"github_pat", "ghp_", 36},
      {"github_fine_grained", "github_pat_", 82},
      {"github_token", "ghs_", 36},
      {"slack_token", "xoxb-", 10},
      {"google_api_key", "AIza", 35},
      {"stripe_secret", "sk_live_", 24},
      {"telegram_bot_token", "123456789:AA", 33},
  };
  for (const auto& [kind, prefix, length] : cases) {
    EXPECT_THAT(Hits("key=" + Sample(prefix, length) + ";"),
                ElementsAre(kind + " " + Sample(prefix, length)));
    EXPECT_THAT(Hits(Sample(prefix, length - 1)), IsEmpty());
  }
  EXPECT_THAT(Hits(Sample("task-", 40)), IsEmpty());
}

TEST(SecretShapeTest, FindsAssignmentsAndKeyBlocks) {
  EXPECT_THAT(Hits(Sample(R"("GITEA_TOKEN": ")", 40)), ElementsAre(Sample("gitea_token ", 40)));
  for (std::string type : {"", "OPENSSH "}) {
    const std::string boundary = "-----BEGIN " + type + "PRIVATE KEY-----";
    EXPECT_THAT(Hits(boundary + "\n"), ElementsAre("private_key " + boundary));
  }
}

TEST(SecretShapeTest, AnExcludedKeyDoesNotHideALaterOne) {
  const std::string first = Sample("sk-ant-api03-", 40);
  const std::string second = Sample("sk-proj-", 40);
  EXPECT_THAT(Hits(first + " " + second),
              ElementsAre("anthropic_api_key " + first, "openai_api_key " + second));
}

TEST(SecretShapeTest, APlaceholderDoesNotHideALaterPassword) {
  const std::string placeholders = R"(password = "xxxxxxxx" pwd:'ChangeMe' passwd="a******b" )";
  EXPECT_THAT(Hits(placeholders), IsEmpty());
  EXPECT_THAT(Hits(placeholders + Sample("DB_PASSWORD='", 8) + "'"),
              ElementsAre(Sample("hardcoded_password ", 8)));
}

}  // namespace
}  // namespace qv::secretshape
