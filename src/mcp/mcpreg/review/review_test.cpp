/*
 * Runs the review operations against a test database and checks both their results and the rows
 * they leave. Each test starts with one new stdio server, feeds it listings through Lists, and
 * approves through Approves with a hash that an earlier listing returned. The steps within a test
 * build on each other, since each listing is compared with what the previous ones stored.
 */
#include "mcp/mcpreg/review/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/store/store.h"
#include "mcp/testing.h"
#include "support/database.h"
#include "support/matchers.h"

namespace qv::mcpreg {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::Must;
using test::ReadTool;
using test::WriteTool;
using testing::ElementsAre;
using testing::IsEmpty;

// Members are initialised in the order they are declared, so id_ has to stay last: creating the
// server uses the context, the database and the input.
class McpReviewTest : public testing::Test {
 protected:
  DiscoveryResult Lists(const std::vector<mcp::Tool>& tools) {
    return Must(ApplyDiscovery(ctx_, db_.Pool(), id_, test::Listing(tools)));
  }
  Status Approves(std::string_view hash, const StringMap<std::string>& policies = {}) {
    TRY(Approve(ctx_, db_.Pool(), id_, hash, policies, "ann"));
    return {};
  }
  Server Row() { return Must(GetServer(ctx_, db_.Pool(), id_)); }
  std::vector<std::string> Tools() {
    // One line per tool, such as "put write deny". An empty description still adds a separator,
    // which trim removes.
    return db_.All<std::string>(
        "SELECT trim(concat_ws(' ', tool_name, class, policy, description)) FROM mcp_server_tools ORDER BY "
        "1");
  }

  Context ctx_ = Context::Background();
  test::Database db_;
  Input input_{.Name = "docs", .Transport = "stdio", .Command = "run", .Env = {{"A", "global/A"}}};
  int64_t id_ = Must(CreateServer(ctx_, db_.Pool(), input_)).ID;
};

TEST_F(McpReviewTest, FirstListingsRemovalsAndNewReadToolsNeedNoReview) {
  // The name drop is listed twice but yields one row and one entry in Added.
  EXPECT_THAT(Lists({ReadTool("get"), WriteTool("put"), WriteTool("drop"), WriteTool("drop")}).Added,
              ElementsAre("drop", "get", "put"));
  EXPECT_THAT(Tools(), ElementsAre("drop writable allow", "get read allow", "put write allow"));

  EXPECT_EQ(Must(SetToolPolicy(ctx_, db_.Pool(), id_, "put", "deny")).ReviewStatus, ReviewStatus::kPending);
  // This time put is listed as a read tool, yet its row keeps the class write and the policy deny.
  // The listing also lifts the pending state that the policy change caused.
  const DiscoveryResult result = Lists({ReadTool("find"), ReadTool("put")});
  EXPECT_EQ(result.Status, ReviewStatus::kApproved);
  EXPECT_THAT(result.Removed, ElementsAre("drop", "get"));
  EXPECT_THAT(Tools(), ElementsAre("find read allow", "put write deny"));
  EXPECT_EQ(Row().ApprovedBy, "auto");
  // The policy is already deny, so the approval stands.
  EXPECT_TRUE(Must(SetToolPolicy(ctx_, db_.Pool(), id_, "put", "deny")).Approved());
}

TEST_F(McpReviewTest, AChangedToolIsHeldUntilApprovedByItsHash) {
  // Only the first listing is accepted. The next two are held in turn, the third replacing the
  // second, so neither earlier hash may approve anything. As a new read tool, find does not
  // escalate, but it is held with the rest and stored on approval.
  const DiscoveryResult first = Lists({ReadTool("get", "v1"), ReadTool("old")});
  const DiscoveryResult stale = Lists({ReadTool("get", "v2")});
  const DiscoveryResult held = Lists({ReadTool("get", "v3"), WriteTool("put"), ReadTool("find")});
  EXPECT_EQ(held.Status, ReviewStatus::kPending);
  EXPECT_THAT(held.Held, ElementsAre("get", "put"));

  EXPECT_THAT(Approves(first.Hash), FailsAs(kErrToolSetChanged));
  EXPECT_THAT(Approves(stale.Hash), FailsAs(kErrToolSetChanged));
  EXPECT_THAT(Approves(held.Hash, {{"old", "deny"}}), FailsWith(R"(unknown tool "old")"));
  EXPECT_THAT(Approves(held.Hash, {{"put", "Deny"}}), FailsWith(R"(policy for "put" must be allow or deny)"));
  // The two policy errors above came after the held tools had been written as rows, so the old
  // rows here show that the transaction was rolled back.
  EXPECT_THAT(Tools(), ElementsAre("get read allow v1", "old read allow"));

  // The leading space checks that the quoted hash is trimmed.
  ASSERT_OK(Approves(" " + held.Hash, {{"put", "deny"}}));
  EXPECT_THAT(Tools(), ElementsAre("find read allow", "get read allow v3", "put write deny"));
  EXPECT_EQ(Row().ApprovedBy, "ann");
  EXPECT_TRUE(Row().HeldTools.empty());
  EXPECT_THAT(Lists({ReadTool("get", "v3"), WriteTool("put"), ReadTool("find")}).Held, IsEmpty());
}

TEST_F(McpReviewTest, ListingNothingOnceSlipsNoToolPastReview) {
  ASSERT_OK(Approves(Lists({WriteTool("put"), ReadTool("peek"), ReadTool("get", "v1")}).Hash,
                     {{"put", "deny"}, {"peek", "deny"}}));
  // The empty listing is approved and erases the rows together with their deny policies. After
  // that even the read tool peek has to be reviewed.
  EXPECT_EQ(Lists({}).Status, ReviewStatus::kApproved);
  EXPECT_THAT(Lists({WriteTool("put"), ReadTool("peek"), ReadTool("get", "v2")}).Held,
              ElementsAre("get", "peek", "put"));
  // The hold wrote no tool rows, so the table is still empty.
  EXPECT_THAT(Tools(), IsEmpty());
}

TEST_F(McpReviewTest, ABareSchemaHashStillGuardsSchemaAndDescription) {
  Lists({ReadTool("get", "v1")});
  // This snapshot entry holds the schema hash alone, so a new description can only be noticed from
  // the stored row.
  const StringMap<std::string> bare = {{"get", SchemaHash(ReadTool("get").InputSchema)}};
  db_.Exec("UPDATE mcp_servers SET approved_tools = $1", bare);
  EXPECT_THAT(Lists({ReadTool("get", "v2")}).Held, ElementsAre("get"));
  // Same description, no schema: here the schema hash gives the change away. The holds leave the
  // row at v1, so the last listing matches again.
  EXPECT_THAT(Lists({{.Name = "get", .Description = "v1"}}).Held, ElementsAre("get"));
  EXPECT_THAT(Lists({ReadTool("get", "v1")}).Held, IsEmpty());
}

TEST_F(McpReviewTest, ApprovalNeedsAGoodDiscoveryAndTheSameHoldOnlyClearsTheError) {
  // The hash is the right one for a server without tools, so the refusal comes from the missing
  // discovery.
  EXPECT_THAT(Approves(HashOfTools({})), FailsAs(kErrNotDiscovered));
  Lists({ReadTool("get")});
  const std::string hash = Lists({WriteTool("put")}).Hash;
  RecordDiscoveryError(ctx_, db_.Pool(), id_, "boom");
  EXPECT_THAT(Approves(hash), FailsAs(kErrNotDiscovered));

  // Read after the error was recorded, which itself moves updated_at. The repeated hold must clear
  // the error without moving it again, and the old hash must still approve.
  const Time updated = Row().UpdatedAt;
  Lists({WriteTool("put")});
  EXPECT_EQ(Row().UpdatedAt, updated);
  EXPECT_OK(Approves(hash));
}

TEST_F(McpReviewTest, OnlyAnotherLaunchSendsAServerBackToReview) {
  Lists({ReadTool("get")});
  input_.DisplayName = "Docs";
  EXPECT_TRUE(Must(UpdateServer(ctx_, db_.Pool(), id_, input_)).Approved());

  Lists({WriteTool("put")});
  // The arguments belong to the launch, unlike the display name above. Changing them discards the
  // discovery and the held tools but keeps the approved snapshot for the next comparison.
  input_.Args = {"--verbose"};
  const Server server = Must(UpdateServer(ctx_, db_.Pool(), id_, input_));
  EXPECT_FALSE(server.Approved() || server.LastDiscoveryAt || !server.HeldTools.empty());
  EXPECT_THAT(Keys(server.ApprovedTools), ElementsAre("get"));
}

}  // namespace
}  // namespace qv::mcpreg
