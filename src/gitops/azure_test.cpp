/*
 * Checks the Azure address functions on plain values, with no network or repository. Parsing is
 * driven by a table of clone URLs; the other tests compare merged targets, built addresses and
 * extracted work item ids with literal results.
 */
#include "gitops/azure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::gitops {
namespace {

TEST(AzureTest, ParsesCloneURLs) {
  // An empty target means that the URL must be refused. The accepted ones cover a user name,
  // escaped spaces, an omitted project, an organisation in the host name and a collection path on
  // a self-hosted server.
  const std::pair<std::string_view, std::optional<AzureTarget>> cases[] = {
      {"https://me@dev.azure.com/org/My%20P/_git/app.git", {{"https://dev.azure.com/org", "My P", "app"}}},
      {"https://dev.azure.com/org/x/p/_git/app", {{"https://dev.azure.com/org", "p", "app"}}},
      {"https://dev.azure.com/org/_git/app", {{"https://dev.azure.com/org", "app", "app"}}},
      {"https://org.visualstudio.com/_git/app", {{"https://org.visualstudio.com", "app", "app"}}},
      {"https://org.visualstudio.com/p/_git/app", {{"https://org.visualstudio.com", "p", "app"}}},
      {"http://tfs:8080/tfs/A%20C/p/_git/app", {{"http://tfs:8080/tfs/A%20C", "p", "app"}}},
      {"https://dev.azure.com/_git/app", {}},
      {"https://dev.azure.com/org/p/_git/app/files", {}},
      {"https://dev.azure.com/org/p/_git/.git", {}},
      {"ssh://dev.azure.com/org/p/_git/app", {}},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(ParseAzureURL(url), target) << url;
}

TEST(AzureTest, OverridesBeatTheURLWhichBeatsTheFallback) {
  const std::string_view url = "https://dev.azure.com/org/p/_git/app";
  // The blank project override does not count, so "p" from the URL stays, while the organisation
  // loses its spaces and final slash.
  EXPECT_EQ(ResolveAzureTarget(url, {" https://o/ ", " ", "r"}, "https://f"),
            (AzureTarget{"https://o", "p", "r"}));
  EXPECT_EQ(ResolveAzureTarget(url, {}, "https://f").OrgURL, "https://dev.azure.com/org");
  // With nothing to parse, just the organisation is filled in, and the target stays incomplete.
  EXPECT_EQ(ResolveAzureTarget("", {}, "https://f/"), AzureTarget{"https://f"});
}

TEST(AzureTest, BuildsAddresses) {
  const AzureTarget target{"https://o", "My P", "app"};
  EXPECT_EQ(target.APIURL("pullrequests"),
            "https://o/My%20P/_apis/git/repositories/app/pullrequests?api-version=7.1");
  EXPECT_EQ(AzurePRWebURL({{"pullRequestId", "7"}}, target), "https://o/My%20P/_git/app/pullrequest/7");
  // The page named in the answer is enough by itself, even with an empty target.
  EXPECT_EQ(
      AzurePRWebURL({{"pullRequestId", 42}, {"repository", json::Object{{"webUrl", "https://w/"}}}}, {}),
      "https://w/pullrequest/42");
  EXPECT_EQ(AzurePRWebURL({{"pullRequestId", 0}}, target), "");
  EXPECT_EQ(AzureRef(" main "), "refs/heads/main");
  EXPECT_EQ(AzureRef("refs/pull/1/merge"), "refs/pull/1/merge");
}

TEST(AzureTest, FindsWorkItems) {
  // "AB#0012" and "ab#12" are one item; the next three match nothing usable, and the link in the
  // second text gives 7.
  EXPECT_THAT(AzureWorkItemIDs({"AB#0012 ab#12 XAB#5 AB#000 AB#1234567890", "https://h/_workitems/edit/7/"}),
              ::testing::ElementsAre("12", "7"));
  // Eleven items over two texts: the tenth is the last one kept.
  EXPECT_EQ(AzureWorkItemIDs({"AB#1 AB#2 AB#3 AB#4 AB#5 AB#6", "AB#7 AB#8 AB#9 AB#10 AB#11"}).back(), "10");
}

}  // namespace
}  // namespace qv::gitops
