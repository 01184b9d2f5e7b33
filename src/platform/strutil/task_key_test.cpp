#include "platform/strutil/task_key.h"

#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv::strutil {
namespace {

using Cases = std::initializer_list<std::pair<std::string_view, std::string_view>>;

TEST(TaskKeyTest, JoinsCodesNameAndNumber) {
  EXPECT_EQ(FormatTaskKey("my-repo", "coding", "Fix the login bug in the API", 0),
            "MR-C-FIX-LOGIN-BUG-API-1");
  EXPECT_EQ(FormatTaskKey("my-repo", "coding", "MR-C-Login page", 7), "MR-C-LOGIN-PAGE-7");
  EXPECT_EQ(FormatTaskKey("my-repo", "coding", "C MR MR login", 2), "MR-C-LOGIN-2");
  EXPECT_EQ(FormatTaskKey("my-repo", "research", "?!", -3), "MR-R-TASK-1");
  EXPECT_EQ(FormatWorkflowKey("my-repo", 12), "WF-MR-12");
}

TEST(TaskKeyTest, ShortensTheNameForALongNumber) {
  const std::string word(34, 'X');
  EXPECT_EQ(FormatTaskKey("ÀBCD", "script", word + " y", std::numeric_limits<int64_t>::max()),
            "ÀBCD-SCR-" + word + "-9223372036854775807");
}

TEST(TaskKeyTest, AbbreviatesRepositories) {
  for (const auto& [name, code] : Cases{{"", "QVK"},
                                        {"---", "QVK"},
                                        {" Quorvan ", "QVK"},
                                        {"ABC", "ABC"},
                                        {"ABCDEF", "ABC"},
                                        {"A-B", "AB"},
                                        {"a.b_c d-e", "ABCD"},
                                        {"@scope-tool", "SCO"},
                                        {"MyCoolRepo", "MCR"},
                                        {"aBCDEF", "BCDE"},
                                        {"worker", "WOR"},
                                        {"Docs", "DOCS"},
                                        {"über-äpp", "ÜÄ"}}) {
    EXPECT_EQ(RepoAbbreviation(name), code) << name;
  }
}

TEST(TaskKeyTest, AbbreviatesTypes) {
  for (const auto& [type, code] : Cases{{" Workflow ", "WF"}, {"", "C"}, {"sc", "SCR"}, {"review", "REV"}}) {
    EXPECT_EQ(TaskTypeAbbreviation(type), code) << type;
  }
}

TEST(TaskKeyTest, KeepsSignificantAsciiWords) {
  EXPECT_EQ(CleanTaskName("The quick fix"), "THE-QUICK-FIX");
  EXPECT_EQ(CleanTaskName("naïve ../cache of 2 more words"), "NA-VE-CACHE-2");
  EXPECT_EQ(CleanTaskName(std::string(35, 'x') + " tail"), std::string(35, 'X'));
}

}  // namespace
}  // namespace qv::strutil
