#include "platform/httpapi/response.h"

#include <string>

#include "platform/httpapi/router.h"
#include "support/api_client.h"
#include "support/matchers.h"

namespace qv::httpapi {
namespace {

using ::testing::StartsWith;

struct Rename {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

Status Store(std::string_view name) {
  if (name == "taken") return ErrorErr(409, "{} is taken", name);
  if (name == "unlucky") return Error("disk full");
  return {};
}

Reply HandleRename(const Request& request) {
  const int64_t id = TRY(OrDetail(request.PathID("id"), 400, "invalid id"));
  const Rename body = TRY(OrDetail(BindJSON<Rename>(request), 422, "invalid body: {}"));
  TRY(Store(body.Name).Wrap("store"));
  return WriteJSON(201, {{"id", id}, {"days", request.QueryInt("days", 1, 365).value_or(30)}},
                   {{"X-Extra", "1"}});
}

test::ApiClient Serve(Handler handler) {
  Router router;
  router.Handle("POST /{id}", Access::kOpen, std::move(handler));
  return test::ApiClient(router);
}

TEST(ReplyTest, ARefusalLeavesThroughTryAndAnyOtherErrorIs500) {
  const test::ApiClient api = Serve(HandleRename);
  for (const char* id : {"/0", "/x", "/99999999999999999999"}) {
    EXPECT_EQ(api.Post(id, "{}").Refusal(), "400 invalid id");
  }
  EXPECT_EQ(api.Post("/1").Body, "{\"detail\":\"invalid body: EOF\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name":"taken"})").Body, "{\"error\":\"taken is taken\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name":"unlucky"})").Refusal(), "500 store: disk full");

  const test::ApiResponse done = api.Post("/7?days=365&days=2", "{} trailing");
  EXPECT_EQ(done.Status, 201);
  EXPECT_EQ(done.Body, "{\"days\":365,\"id\":7}\n");
  EXPECT_EQ(done.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(done.Headers.Get("X-Extra"), "1");
  for (const char* days : {"0", "366", "x", ""}) {
    EXPECT_EQ(api.Post(fmt::format("/7?days={}", days), "{}").JSON()["days"].Int(), 30);
  }
}

// A value that the limit cuts short is answered as too large, not as broken, whatever the route's status for
// a broken one; a value that the limit holds whole is read, and what follows it is not.
TEST(BindJSONTest, ABodyWhoseValueTheLimitCutsShortIsTooLarge) {
  const auto named = [](size_t length) { return R"({"name":")" + std::string(length, 'x') + R"("})"; };
  const test::ApiClient api = Serve(HandleRename);
  EXPECT_EQ(api.Post("/1", named(7 << 20)).Status, 201);
  EXPECT_EQ(api.Post("/1", named(9 << 20)).Refusal(),
            "413 request body too large: a body may hold at most 8 MiB");
  EXPECT_EQ(api.Post("/1", named(8 << 20)).Status, 413);
  EXPECT_EQ(api.Post("/1", R"({"name":"a"})" + std::string(9 << 20, ' ')).Status, 201);
  EXPECT_THAT(api.Post("/1", R"({"name":)").Refusal(), StartsWith("422 invalid body: unexpected"));
  const test::ApiClient error_form = Serve([](const Request& request) -> Reply {
    return WriteJSON(200, TRY(OrError(BindJSON<Rename>(request, 1 << 10), 400)));
  });
  EXPECT_EQ(error_form.Post("/1", named(2 << 10)).Body,
            "{\"error\":\"request body too large: a body may hold at most 1 KiB\"}\n");
}

TEST(BindJSONTest, AnOptionalBodyMayBeBlankButNotBroken) {
  const test::ApiClient api = Serve([](const Request& request) -> Reply {
    return WriteJSON(200, TRY(OrDetail(BindOptionalJSON<Rename>(request), 400, "invalid JSON body")));
  });
  EXPECT_EQ(api.Post("/1", " \n").Body, "{\"name\":\"\"}\n");
  EXPECT_EQ(api.Post("/1", "{").Refusal(), "400 invalid JSON body");
}

}  // namespace
}  // namespace qv::httpapi
