/*
 * Checks the Azure DevOps connector from its configuration to its error sentences. The pure
 * functions are called directly, while fetching and testing go over HTTP to a fake tracker that
 * records requests. The fixture installs a batch handler that answers for whatever ids it is sent;
 * a test supplies the query answer, and replaces either route by registering it again. Most
 * fixture tests then compare what the connector returned with what the tracker received.
 */
#include "intake/connectors/azure_devops.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/httpapi/request.h"
#include "support/fake_clock.h"
#include "support/http_fake.h"
#include "support/matchers.h"

namespace qv::connectors {
namespace {

using test::FailsWith;
using test::Must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kWiql = "POST /org/{project}/_apis/wit/wiql";
constexpr std::string_view kBatch = "POST /org/{project}/_apis/wit/workitemsbatch";

// A tracker that knows work items 1 to 1000; each is titled "Item <id>".
class AzureDevOpsTest : public ::testing::Test {
 protected:
  // Registers the batch route alone, so a test that runs the query must set up kWiql itself,
  // usually with AnswerIDs.
  AzureDevOpsTest() {
    tracker_.On(kBatch, [](const httpapi::Request& request) {
      json::Array items;
      const json::Value body = Must(json::Parse(Must(httpapi::ReadBody(request))));
      // Answered backwards, so that the order is the connector's doing.
      const json::Array& ids = body["ids"].Items();
      for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        // The title is padded with blanks, so that a test which expects "Item 7" also shows that
        // titles are trimmed.
        items.emplace_back(
            json::Object{{"id", id->Int()},
                         {"rev", 3},
                         {"fields", json::Object{{"System.Title", fmt::format(" Item {} ", id->Int())}}}});
      }
      return test::Answer(200, json::Encode(json::Object{{"value", std::move(items)}}));
    });
  }

  // Fills in the parts that a test leaves empty. The base ends in "/" and the project holds a
  // blank, so requests made through it also exercise the trimming and the escaping.
  std::unique_ptr<Connector> Make(Config config = {}) const {
    if (config.BaseURL.empty()) config.BaseURL = tracker_.URL("/org/");
    if (config.Project.empty()) config.Project = "My Project";
    if (config.Token.empty()) config.Token = "pat-token";
    return Must(New(kAzureDevOps, config));
  }

  // `relations` is raw JSON and goes into the answer as it stands. A second call replaces the
  // first answer, which lets one test fetch twice with different ids.
  void AnswerIDs(const std::vector<int64_t>& ids, std::string relations = "[]") {
    json::Array items;
    for (const int64_t id : ids) items.emplace_back(json::Object{{"id", id}});
    tracker_.On(
        kWiql, 200,
        fmt::format(R"({{"workItems": {}, "workItemRelations": {}}})", json::Encode(items), relations));
  }

  // Must stay before ctx_, which is built from it: members are initialized in the order of their
  // declaration.
  test::FakeClock clock_;
  CancelScope ctx_ = Context::Background(clock_).WithCancel();
  test::HttpFake tracker_;
};

// Each refused configuration has a single fault and is otherwise valid, so the error can come from
// that field alone. The accepted one at the start shows that the rest of the values are sound.
TEST(AzureDevOpsConfig, RefusesWhatCannotWork) {
  const Config good{.BaseURL = "https://dev.azure.test/org", .Project = "P", .Token = "t"};
  EXPECT_OK(New(kAzureDevOps, good));
  EXPECT_THAT(New("jira", good), FailsWith(R"(unknown integration kind "jira")"));

  struct Refusal {
    Config Given;
    std::string Error;
  };
  for (const auto& [config, error] : std::vector<Refusal>{
           {{.BaseURL = " // ", .Project = "P", .Token = "t"}, "base URL is required"},
           {{.BaseURL = "ftp://host/org", .Project = "P", .Token = "t"},
            "base URL must start with http:// or https://"},
           {{.BaseURL = "https:///org", .Project = "P", .Token = "t"}, "base URL has no host"},
           {{.BaseURL = "https://h/%zz", .Project = "P", .Token = "t"}, "base URL is not a URL"},
           {{.BaseURL = "https://h/org", .Project = " ", .Token = "t"},
            "project is required for Azure DevOps"},
           {{.BaseURL = "https://h/org", .Project = "P", .Token = "\t"},
            "no personal access token stored for this connector"},
       }) {
    EXPECT_THAT(New(kAzureDevOps, config), FailsWith(HasSubstr(error))) << config.BaseURL;
  }
  // Blanks around the address and a run of slashes at its end both go.
  EXPECT_EQ(Must(ValidateBaseURL(" https://h/org/// ")), "https://h/org");
}

// Pins what the kind says of itself, and the fallbacks for unknown names: Label gives the name
// back, and KeyPrefix gives "EXT". The lookup respects case, so "Azure_DevOps" counts as unknown.
TEST(ConnectorKinds, ListAzureDevOpsAlone) {
  ASSERT_EQ(Kinds().size(), 1U);
  const json::Value kind(Kinds()[0]);
  EXPECT_EQ(kind["id"], "azure_devops");
  EXPECT_EQ(json::Encode(kind["auth_kinds"]), R"(["pat"])");
  EXPECT_EQ(kind["default_query"], std::string(kAzureDefaultQuery));
  EXPECT_EQ(kind["key_prefix"], "ADO");
  EXPECT_EQ(kind["supports_assignee"], true);
  EXPECT_EQ(Label("azure_devops"), "Azure DevOps");
  EXPECT_EQ(Label("jira"), "jira");
  EXPECT_EQ(KeyPrefix("azure_devops"), "ADO");
  EXPECT_EQ(KeyPrefix("Azure_DevOps"), "EXT");
}

// Covers the ways a query is narrowed: the default text, the @Me macro, a doubled quote, the
// {{assignee}} placeholder with and without a name, and the parentheses around a top-level OR. An
// OR inside parentheses, brackets or quotes must leave the condition as it is.
TEST(AzureDevOpsQuery, NarrowsToTheAssignee) {
  const std::string order = " ORDER BY [System.ChangedDate] DESC";
  struct Case {
    std::string Configured;
    std::string Assignee;
    std::string Wanted;
  };
  for (const auto& [configured, assignee, wanted] : std::vector<Case>{
           {"", "", std::string(kAzureDefaultQuery)},
           {"", "@ME",
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND [System.State] NOT "
            "IN "
            "('Closed','Done','Removed','Resolved') AND [System.AssignedTo] = @Me" +
                order},
           {"SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = {{project}}", "O'Brien",
            "SELECT [System.Id] FROM WorkItems WHERE [System.TeamProject] = @project AND "
            "[System.AssignedTo] = 'O''Brien'"},
           {"SELECT x FROM WorkItems WHERE {{assignee}} AND a = 1", "",
            "SELECT x FROM WorkItems WHERE 1 = 1 AND a = 1"},
           {"SELECT x FROM WorkItems WHERE {{assignee}}", "ann",
            "SELECT x FROM WorkItems WHERE [System.AssignedTo] = 'ann'"},
           // An OR at the top of the condition is bracketed, so the assignee narrows every alternative.
           {"SELECT x FROM WorkItems WHERE a = 1 or b = 2" + order, "ann",
            "SELECT x FROM WorkItems WHERE (a = 1 or b = 2) AND [System.AssignedTo] = 'ann'" + order},
           {"SELECT x FROM WorkItems WHERE (a = 1 OR b = 2) AND [Or] = 'x OR y' AND c = \"OR\"", "ann",
            "SELECT x FROM WorkItems WHERE (a = 1 OR b = 2) AND [Or] = 'x OR y' AND c = \"OR\" AND "
            "[System.AssignedTo] = 'ann'"},
           {"SELECT x FROM WorkItems WHERE a = 'it''s OR' AND b = 1", "ann",
            "SELECT x FROM WorkItems WHERE a = 'it''s OR' AND b = 1 AND [System.AssignedTo] = 'ann'"},
       }) {
    EXPECT_EQ(Must(BuildWIQL(configured, assignee)), wanted) << configured << " / " << assignee;
  }
  EXPECT_THAT(BuildWIQL("", "a\nb"), FailsWith("assignee must be a single line"));
  // The limit is 256 bytes inclusive: 257 are refused here, and 256 pass below.
  EXPECT_THAT(BuildWIQL("", std::string(257, 'a')), FailsWith("assignee is too long"));
  EXPECT_OK(BuildWIQL("", std::string(256, 'a')));
}

TEST_F(AzureDevOpsTest, FetchRunsTheQueryAndReadsItsItemsInOrder) {
  // The answer holds a zero, a repeated 7, a target that is already listed and a relation without
  // a target. What remains is 7, 3, 9, with the work items before the targets.
  AnswerIDs({7, 3, 0, 7}, R"([{"target": {"id": 9}}, {"target": {"id": 3}}, {"source": {"id": 1}}])");
  const std::vector<Item> items = Must(Make()->Fetch(ctx_, {.Assignee = "@me", .Limit = 10}));

  std::vector<std::string> ids;
  for (const Item& item : items) ids.push_back(item.ExternalID);
  // The batch handler answers 9, 3, 7, so this order shows that Fetch sorts the items back.
  EXPECT_THAT(ids, ElementsAre("7", "3", "9"));
  EXPECT_EQ(items[0].Title, "Item 7");

  const test::RecordedRequest wiql = tracker_.Last(kWiql);
  // The recorded path is decoded, whereas the target below is as it was sent, with the blank as
  // %20 and the "$" of $top as %24.
  EXPECT_EQ(wiql.Path, "/org/My Project/_apis/wit/wiql");
  EXPECT_THAT(wiql.Target, HasSubstr("/My%20Project/_apis/wit/wiql?%24top=10&api-version=7.1"));
  // Basic authentication with an empty user name, hence the colon before the token.
  EXPECT_EQ(wiql.Header("Authorization"), "Basic " + Base64Encode(":pat-token"));
  EXPECT_EQ(wiql.Header("Accept"), "application/json");
  EXPECT_EQ(wiql.Header("Content-Type"), "application/json");
  // The clause has to stand before ORDER BY, which the default query ends with.
  EXPECT_THAT(wiql.JSON()["query"].String(), HasSubstr("[System.AssignedTo] = @Me ORDER BY"));

  const json::Value batch = tracker_.Last(kBatch).JSON();
  EXPECT_EQ(json::Encode(batch["ids"]), "[7,3,9]");
  // Tied to the list of fields in the connector: adding or removing one there changes this count.
  EXPECT_EQ(batch["fields"].Items().size(), 12U);
  EXPECT_EQ(batch["fields"][11].String(), "Microsoft.VSTS.TCM.ReproSteps");
  EXPECT_EQ(batch["errorPolicy"].String(), "omit");
}

TEST_F(AzureDevOpsTest, ExplicitIDsAreReadInBatchesOf200WithoutAQuery) {
  std::vector<std::string> wanted;
  for (int id = 1; id <= 250; ++id) wanted.push_back(std::to_string(id));
  // The limit has to exceed 250, because it cuts given ids too and would otherwise be 50.
  const std::vector<Item> items = Must(Make()->Fetch(ctx_, {.IDs = wanted, .Limit = 300}));
  ASSERT_EQ(items.size(), 250U);
  // The handler reverses each batch separately, so comparing every position covers the order
  // within the batches and across them.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].Key, wanted[i]);

  EXPECT_EQ(tracker_.Count(kWiql), 0U);
  const std::vector<test::RecordedRequest> batches = tracker_.Requests(kBatch);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[0].JSON()["ids"].Items().size(), 200U);
  EXPECT_EQ(batches[1].JSON()["ids"].Items().size(), 50U);

  // One unreadable id fails the whole fetch, although "12" beside it is a number.
  EXPECT_THAT(Make()->Fetch(ctx_, {.IDs = {"12", "x1"}}), FailsWith(R"(work item id "x1" is not a number)"));
}

// The fake ignores $top and names all 80 ids, so the 50 items show that Fetch cuts the list itself
// and does not rely on the server.
TEST_F(AzureDevOpsTest, WithoutALimitFetchesFifty) {
  std::vector<int64_t> many;
  for (int64_t id = 1; id <= 80; ++id) many.push_back(id);
  AnswerIDs(many);
  EXPECT_EQ(Must(Make()->Fetch(ctx_, {})).size(), 50U);
  EXPECT_THAT(tracker_.Last(kWiql).Target, HasSubstr("%24top=50&"));

  AnswerIDs({});
  EXPECT_TRUE(Must(Make()->Fetch(ctx_, {})).empty());
  // The second fetch found no ids and sent no batch, so the count still stands at the one from the
  // first fetch.
  EXPECT_EQ(tracker_.Count(kBatch), 1U);
}

// Item 5 takes the fallbacks: the revision from the fields, a made-up title, the reproduction
// steps for a description without text, and the unique name for a blank display name. Item 6
// leaves most fields out and has a date that cannot be read.
TEST_F(AzureDevOpsTest, ItemsTakeTheirFields) {
  tracker_.On(kBatch, 200, R"({"value": [
    {"id": 5, "rev": 0, "fields": {
      "System.Rev": "12", "System.Title": "  ", "System.Description": "<div> <br> </div>",
      "Microsoft.VSTS.TCM.ReproSteps": "<ol><li>Open <b>it</b></li><li>Crash</li></ol>",
      "System.State": "Active", "System.WorkItemType": "Bug", "System.Tags": " ui; ;login ",
      "System.AssignedTo": {"displayName": " ", "uniqueName": " ann@x.test "},
      "System.ChangedDate": "2026-03-04T05:06:07.123Z", "System.TeamProject": "Other Team",
      "Microsoft.VSTS.Common.Priority": 2.9}},
    {"id": 6, "fields": {"System.Title": "Six", "System.Description": "<p>See &amp; fix</p>",
      "System.AssignedTo": "Bob", "System.ChangedDate": "yesterday"}}]})");
  const std::vector<Item> items = Must(Make()->Fetch(ctx_, {.IDs = {"5", "6"}}));
  ASSERT_EQ(items.size(), 2U);

  const Item& bug = items[0];
  EXPECT_EQ(bug.Title, "Work item 5");
  EXPECT_EQ(bug.Rev, "12");
  EXPECT_EQ(bug.DescriptionMD, "1. Open **it**\n2. Crash");
  EXPECT_EQ(bug.State, "Active");
  EXPECT_EQ(bug.Type, "Bug");
  // 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(bug.Priority, 2);
  EXPECT_EQ(bug.Assignee, "ann@x.test");
  EXPECT_THAT(bug.Labels, ElementsAre("ui", "login"));
  // The item names its own project, which goes before the configured one; item 6 names none, and
  // its link below falls back to "My Project".
  EXPECT_EQ(bug.URL, tracker_.URL("/org/Other%20Team/_workitems/edit/5"));
  EXPECT_EQ(FormatRFC3339Milli(bug.UpdatedAt), "2026-03-04T05:06:07.123Z");

  const Item& six = items[1];
  EXPECT_EQ(six.DescriptionMD, "See & fix");
  EXPECT_EQ(six.Assignee, "Bob");
  EXPECT_EQ(six.URL, tracker_.URL("/org/My%20Project/_workitems/edit/6"));
  // "yesterday" is not an RFC 3339 time, which gives the zero time and no error.
  EXPECT_EQ(six.UpdatedAt, Time{});
  // Position 1 is right after the opening brace, so this pins the names, the order and the values
  // of the first four members. The revision is "0" because neither the item nor its fields hold
  // one.
  EXPECT_EQ(json::Encode(six).find(R"("external_id":"6","key":"6","rev":"0","title":"Six")"), 1U);
}

// Goes through the failures in the order in which a request can meet them: statuses, content type,
// decoding, the batch after a good query, and a host that does not answer.
TEST_F(AzureDevOpsTest, FailuresSaySentences) {
  struct Case {
    httpapi::Response Answer;
    std::string Error;
  };
  // The 203 and the 200 both carry HTML, yet get different sentences, because the status is looked
  // at before the content type.
  for (const auto& [answer, error] : std::vector<Case>{
           {test::Answer(401),
            "azure devops rejected the credential (HTTP 401) — check the PAT and its scopes"},
           {test::Answer(203, "<html>", {{"Content-Type", "text/html"}}),
            "azure devops rejected the credential (HTTP 203) — check the PAT and its scopes"},
           {test::Answer(403),
            "azure devops denied access (HTTP 403) — the PAT lacks Work Items (read) on this project"},
           {test::Answer(500, R"({"typeKey": "X", "message": " broke \n"})"), "azure devops: broke"},
           {test::Answer(500, "oops", {{"Content-Type", "text/plain"}}), "azure devops: HTTP 500"},
           {test::Answer(200, "<html></html>", {{"Content-Type", "text/html; charset=utf-8"}}),
            "azure devops answered with text/html instead of JSON — the base URL or the PAT is wrong"},
           {test::Answer(200, "", {{"Content-Type", ""}}),
            "azure devops answered with no content type instead of JSON — the base URL or the PAT is wrong"},
       }) {
    tracker_.On(kWiql, answer);
    EXPECT_THAT(Make()->Fetch(ctx_, {}), FailsWith(error));
  }
  // The type and the status are right here, but a string stands where a list belongs, so the
  // decoding is what fails.
  tracker_.On(kWiql, 200, R"({"workItems": "many"})");
  EXPECT_THAT(Make()->Fetch(ctx_, {}),
              FailsWith(::testing::StartsWith("azure devops sent an unreadable response: ")));

  // The query has to succeed again for the request to reach the batch route.
  AnswerIDs({1});
  tracker_.On(kBatch, 500);
  EXPECT_THAT(Make()->Fetch(ctx_, {}), FailsWith("azure devops: HTTP 500"));

  const Config nowhere{.BaseURL = test::UnreachableURL(), .Project = "P", .Token = "t"};
  EXPECT_THAT(Must(New(kAzureDevOps, nowhere))->Fetch(ctx_, {}),
              FailsWith(::testing::StartsWith("azure devops unreachable: ")));
}

// Uses status 307, which keeps the method and the body, so a followed redirect arrives as a POST
// and matches the routes below.
TEST_F(AzureDevOpsTest, RedirectsStayOnTheHostAndAreFew) {
  test::HttpFake elsewhere;
  elsewhere.On("/", 200, R"({"workItems": []})");
  tracker_.On("POST /org/{project}/_apis/wit/wiql", test::RedirectTo(elsewhere.URL("/stolen"), 307));
  EXPECT_THAT(Make()->Fetch(ctx_, {}),
              FailsWith(::testing::AllOf(
                  ::testing::StartsWith("azure devops unreachable: "),
                  HasSubstr(fmt::format("refusing cross-host redirect to 127.0.0.1:{}", elsewhere.Port())))));
  // The redirect is refused before a request is made, so the other server sees nothing.
  EXPECT_EQ(elsewhere.Count(), 0U);

  // A chain that counts down: /hop/2 leads to /hop/1, then to /hop/0, which answers.
  tracker_.On("POST /hop/{n}", [this](const httpapi::Request& request) {
    const int64_t n = request.PathInt("n").value();
    return n == 0 ? test::Answer(200, R"({"workItems": [{"id": 4}]})")
                  : test::RedirectTo(tracker_.URL(fmt::format("/hop/{}", n - 1)), 307);
  });
  // The query route to /hop/1 and on to /hop/0 makes two redirects, the most that are followed.
  // Starting at /hop/2 below makes three.
  tracker_.On(kWiql, test::RedirectTo(tracker_.URL("/hop/1"), 307));
  EXPECT_EQ(Must(Make()->Fetch(ctx_, {})).size(), 1U);
  tracker_.On(kWiql, test::RedirectTo(tracker_.URL("/hop/2"), 307));
  EXPECT_THAT(Make()->Fetch(ctx_, {}), FailsWith(HasSubstr("too many redirects")));
}

TEST(AzureDevOpsRedirects, NeverLeaveHttps) {
  const httpx::RedirectPolicy secure = AzureRedirects("https://dev.azure.test/org");
  // The host stays the same and it is the first redirect, so the change of scheme is the one thing
  // left to refuse.
  const httpx::Redirect downgrade{.URL = "http://dev.azure.test/org/x",
                                  .Host = "dev.azure.test",
                                  .FirstHost = "dev.azure.test",
                                  .Requests = 1};
  EXPECT_THAT(secure(downgrade), FailsWith("refusing insecure redirect to dev.azure.test"));
  EXPECT_THAT(secure({.URL = "https://dev.azure.test/org/y",
                      .Host = "dev.azure.test",
                      .FirstHost = "dev.azure.test",
                      .Requests = 1}),
              test::IsOkAnd(true));
  // The very redirect that was refused above passes when the base is plain http, since nothing is
  // downgraded.
  EXPECT_THAT(AzureRedirects("http://dev.azure.test/org")(downgrade), test::IsOkAnd(true));
}

// First a run in which all requests succeed, then one in which the user lookup and the query fail,
// to show what is filled in by then.
TEST_F(AzureDevOpsTest, TestReportsTheProjectTheUserAndTheCount) {
  tracker_.On("GET /org/_apis/projects/{project}", 200, R"({"name": "My Project"})");
  tracker_.On("GET /org/_apis/connectionData", 200,
              R"({"authenticatedUser": {"providerDisplayName": "Ann", "customDisplayName": " "}})");
  AnswerIDs({1, 2, 3});
  Info info;
  ASSERT_OK(Make()->Test(ctx_, info));
  EXPECT_EQ(info.Account, fmt::format("127.0.0.1:{}/org", tracker_.Port()));
  EXPECT_EQ(info.Project, "My Project");
  // The custom name is blank, so the provider's name is taken.
  EXPECT_EQ(info.User, "Ann");
  EXPECT_EQ(info.ItemCount, 3);
  EXPECT_EQ(info.APIPath, "_apis/wit (api-version 7.1)");
  // Testing asks for up to 200 ids, unlike a fetch without a limit, which asks for 50.
  EXPECT_THAT(tracker_.Last(kWiql).Target, HasSubstr("%24top=200&"));
  EXPECT_EQ(tracker_.Last("GET /org/_apis/projects/{project}").Path, "/org/_apis/projects/My Project");

  // The error below is the query's 403 and not this 500, which shows that a failed user lookup
  // does not end the test.
  tracker_.On("GET /org/_apis/connectionData", 500);
  tracker_.On(kWiql, 403);
  Info partial;
  EXPECT_THAT(Make()->Test(ctx_, partial), FailsWith(HasSubstr("HTTP 403")));
  // The project was read before the query failed and stays in the partial result.
  EXPECT_EQ(partial.Project, "My Project");
  EXPECT_EQ(partial.User, "");
}

}  // namespace
}  // namespace qv::connectors
