/*
 * Checks how Response derives mode and status, first from a table of single reports, then from
 * reports nested in Repositories and CrossRepo, and which defaults it writes. A last test checks
 * which field RecordTextLane fills. The reports are built by hand, so no search or database is
 * involved.
 */
#include "knowledge/report/report.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qv::report {
namespace {

struct Case {
  std::string Name;
  Retrieval Report;
  int64_t Count = 0;
  std::string Mode;
  std::string Status;
};

TEST(ResponseTest, SummarisesTheLanes) {
  // Several rows pin the precedence of the statuses. In "denied, lexical worked" the scope first
  // sets denied, then the failed embedding degrades the report, and since the mode is lexical the
  // result is partial; without a working lane the same failure gives unavailable. A disabled
  // embedding does not degrade at all.
  const std::vector<Case> cases = {
      {"vector only", {.Vector = "ok", .Lexical = "unavailable"}, 4, "vector", "partial"},
      {"both, nothing found", {.Vector = "ok", .Lexical = "ok"}, 0, "hybrid", "no_match"},
      {"failed listing", {.Listing = "unavailable", .Recent = true}, 0, "recent", "unavailable"},
      {"listing", {.Listing = "ok", .Recent = true}, 3, "recent", "ok"},
      {"denied", {.Scope = "denied"}, 0, "none", "denied"},
      {"denied, lexical worked",
       {.Embedding = "unavailable", .Lexical = "ok", .Scope = "denied"},
       0,
       "lexical",
       "partial"},
      {"denied, nothing worked", {.Embedding = "unavailable", .Scope = "denied"}, 0, "none", "unavailable"},
      {"no repository", {.Scope = "no_repository"}, 0, "none", "no_repository"},
      {"service down", {.Embedding = "unavailable", .Lexical = "ok"}, 2, "lexical", "partial"},
      {"service disabled", {.Embedding = "disabled", .Lexical = "ok"}, 2, "lexical", "ok"},
      {"incompatible vectors", {.Vector = "incompatible", .Lexical = "ok"}, 1, "lexical", "partial"},
      {"empty", {}, 0, "none", "no_match"},
  };
  // Taken by copy because Response writes defaults into the report it is called on, which the
  // const table does not allow.
  for (Case c : cases) {
    const json::Object answer = c.Report.Response({{"results", 1}}, c.Count);
    EXPECT_EQ(answer["retrieval_mode"], c.Mode) << c.Name;
    EXPECT_EQ(answer["retrieval_status"], c.Status) << c.Name;
    EXPECT_EQ(answer["results"], 1) << c.Name;
  }
}

TEST(ResponseTest, FillsTheDefaultsOfAnEmptyReport) {
  Retrieval report;
  // Scope, the lists, the nested reports and the truncated flag are missing from the expected JSON
  // because their fields are omitted when empty.
  const json::Value written = report.Response({}, 0)["retrieval"];
  EXPECT_EQ(written, json::Parse(R"({"embedding_status":"not_requested","vector_status":"not_requested",
      "lexical_status":"not_requested","reranker_status":"not_requested","listing_status":"not_requested",
      "index_freshness":"unknown","embedding_coverage":"unknown"})")
                         .value());
}

TEST(ResponseTest, TakesTheModeFromNestedReports) {
  Retrieval report;
  report.Repositories[7] = std::make_shared<Retrieval>(Retrieval{.Vector = "ok", .Lexical = "ok"});
  // With no working lane this report is unavailable on its own, which degrades the parent to
  // partial although its count is 3. The mode still becomes hybrid, from the two working lanes of
  // repository 7.
  report.Repositories[9] = std::make_shared<Retrieval>(Retrieval{.Lexical = "unavailable"});
  const json::Object answer = report.Response({}, 3);
  EXPECT_EQ(answer["retrieval_mode"], "hybrid");
  EXPECT_EQ(answer["retrieval_status"], "partial");
  // The default was filled in the nested object itself, when its parent asked for its Response.
  EXPECT_EQ(answer["retrieval"]["repositories"]["7"]["embedding_status"], "not_requested");

  Retrieval own{.Lexical = "ok"};
  // A nested no_repository is not a degradation, so the parent keeps ok for its single result.
  own.CrossRepo = std::make_shared<Retrieval>(Retrieval{.Scope = "no_repository"});
  const json::Object crossed = own.Response({}, 1);
  EXPECT_EQ(crossed["retrieval_status"], "ok");
  EXPECT_EQ(crossed["retrieval"]["cross_repo"]["vector_status"], "not_requested");
  EXPECT_EQ(crossed["retrieval"]["cross_repo"]["scope_status"], "no_repository");
}

TEST(RecordTextLaneTest, GoesToTheListingForARecencyListing) {
  Retrieval search;
  search.RecordTextLane("ok");
  Retrieval listing{.Recent = true};
  listing.RecordTextLane("unavailable");
  EXPECT_EQ(search.Lexical, "ok");
  EXPECT_EQ(listing.Listing, "unavailable");
  // Stays empty rather than not_requested, as defaults are first filled in Response.
  EXPECT_EQ(listing.Lexical, "");
}

}  // namespace
}  // namespace qv::report
