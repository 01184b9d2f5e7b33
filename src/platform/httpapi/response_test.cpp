/*
 * Sends requests through a router with one route and checks what the client gets for each kind of
 * reply. HandleRename covers the usual path: a path id, a JSON body, a call that may fail, and an
 * answer. The other handlers exercise the remaining ways to read a body. Body sizes are chosen
 * just below, at or above a limit, so a change to a limit has to be matched here.
 */
#include "platform/httpapi/response.h"

#include <span>
#include <string>
#include <string_view>

#include "platform/httpapi/router.h"
#include "support/api_client.h"
#include "support/matchers.h"

namespace qv::httpapi {
namespace {

using ::testing::StartsWith;

struct Rename {
  std::string Name;

  // Names the member for the JSON code, which uses it both to decode a body and to encode an
  // answer.
  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

// Gives a refusal with its own status, a plain error or success, depending on the name.
Status Store(std::string_view name) {
  if (name == "taken") return ErrorErr(409, "{} is taken", name);
  if (name == "unlucky") return Error("disk full");
  return {};
}

Reply HandleRename(const Request& request) {
  const int64_t id = TRY(OrDetail(request.PathID("id"), 400, "invalid id"));
  const Rename body = TRY(OrDetail(BindJSON<Rename>(request), 422, "invalid body: {}"));
  // Wrapping puts "store: " before the message but keeps an attached answer. So "taken" still gets
  // its 409 body unchanged, while "unlucky" becomes a 500 that shows the prefix.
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
  // One id is below 1, one is no number, and one does not fit in 64 bits.
  for (const char* id : {"/0", "/x", "/99999999999999999999"}) {
    EXPECT_EQ(api.Post(id, "{}").Refusal(), "400 invalid id");
  }
  // No body at all is kErrEmptyBody, whose text "EOF" fills the "{}" of the handler's format.
  EXPECT_EQ(api.Post("/1").Body, "{\"detail\":\"invalid body: EOF\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name":"taken"})").Body, "{\"error\":\"taken is taken\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name":"unlucky"})").Refusal(), "500 store: disk full");

  // The first of two `days` values counts, and 365 is still within the range. Text after the first
  // JSON value is ignored.
  const test::ApiResponse done = api.Post("/7?days=365&days=2", "{} trailing");
  EXPECT_EQ(done.Status, 201);
  EXPECT_EQ(done.Body, "{\"days\":365,\"id\":7}\n");
  EXPECT_EQ(done.Headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(done.Headers.Get("X-Extra"), "1");
  // Just outside either bound, not a number, and empty: each falls back to the handler's 30.
  for (const char* days : {"0", "366", "x", ""}) {
    EXPECT_EQ(api.Post(fmt::format("/7?days={}", days), "{}").JSON()["days"].Int(), 30);
  }
}

// A value that the limit cuts short is answered as too large, not as broken, whatever the route's status for
// a broken one; a value that the limit holds whole is read, and what follows it is not.
TEST(BindJSONTest, ABodyWhoseValueTheLimitCutsShortIsTooLarge) {
  // The JSON around the name adds 11 bytes, so a name of exactly 8 MiB makes a body just over the
  // default limit.
  const auto named = [](size_t length) { return R"({"name":")" + std::string(length, 'x') + R"("})"; };
  const test::ApiClient api = Serve(HandleRename);
  EXPECT_EQ(api.Post("/1", named(7 << 20)).Status, 201);
  EXPECT_EQ(api.Post("/1", named(9 << 20)).Refusal(),
            "413 request body too large: a body may hold at most 8 MiB");
  EXPECT_EQ(api.Post("/1", named(8 << 20)).Status, 413);
  // The body exceeds the limit, but its value ends after 12 bytes, so the cut removes only blanks
  // and decoding succeeds.
  EXPECT_EQ(api.Post("/1", R"({"name":"a"})" + std::string(9 << 20, ' ')).Status, 201);
  // This value is incomplete although the limit cut nothing, so it keeps the route's 422.
  EXPECT_THAT(api.Post("/1", R"({"name":)").Refusal(), StartsWith("422 invalid body: unexpected"));
  const test::ApiClient error_form = Serve([](const Request& request) -> Reply {
    return WriteJSON(200, TRY(OrError(BindJSON<Rename>(request, 1 << 10), 400)));
  });
  // OrError replaces the route's 400 with 413 but keeps the "error" form.
  EXPECT_EQ(error_form.Post("/1", named(2 << 10)).Body,
            "{\"error\":\"request body too large: a body may hold at most 1 KiB\"}\n");
}

// Whatever reads the body, a body over the limit is told apart from a broken one and from one that was not
// read, and a route that passes it on unanswered answers 413 all the same.
TEST(BindJSONTest, EveryWayOfReadingTellsABodyTooLargeByItsLimit) {
  const test::ApiClient api = Serve([](const Request& request) -> Reply {
    const std::string how = request.Query("how");
    if (how == "raw") return WriteJSON(200, {{"bytes", TRY(ReadBody(request, 1 << 10)).size()}});
    if (how == "stream") {
      size_t total = 0;
      TRY(StreamBody(request, size_t{2} << 20, [&](std::string_view piece) -> Status {
        total += piece.size();
        return {};
      }));
      return WriteJSON(200, {{"bytes", total}});
    }
    return WriteJSON(200, TRY(BindLenientJSON<Rename>(request, 1 << 10)));
  });
  // A body of exactly 1024 bytes fits, and one more byte is refused.
  EXPECT_EQ(api.Post("/1?how=raw", std::string(1 << 10, 'x')).Body, "{\"bytes\":1024}\n");
  EXPECT_EQ(api.Post("/1?how=raw", std::string((1 << 10) + 1, 'x')).Refusal(),
            "413 request body too large: a body may hold at most 1 KiB");
  EXPECT_EQ(api.Post("/1?how=stream", std::string(2 << 20, 'x')).Body, "{\"bytes\":2097152}\n");
  // The pieces before the limit have reached the sink by then, but the error leaves through TRY,
  // so no total is answered.
  EXPECT_EQ(api.Post("/1?how=stream", std::string(3 << 20, 'x')).Refusal(),
            "413 request body too large: a body may hold at most 2 MiB");
  // A broken body and one of the wrong type both give a default Rename. Of the failures, only the
  // size still comes through.
  EXPECT_EQ(api.Post("/1", "{").Body, "{\"name\":\"\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name": 7})").Body, "{\"name\":\"\"}\n");
  EXPECT_EQ(api.Post("/1", R"({"name":")" + std::string(2 << 10, 'x') + R"("})").Refusal(),
            "413 request body too large: a body may hold at most 1 KiB");

  // The shift is done in size_t because 16 << 30 does not fit in an int. 1000 is no multiple of
  // 1024, so it is given in bytes.
  EXPECT_EQ(TooLarge(size_t{16} << 30).Message(), "request body too large: a body may hold at most 16 GiB");
  EXPECT_EQ(TooLarge(1000).Message(), "request body too large: a body may hold at most 1000 bytes");
  // A body that broke off is neither too large nor empty.
  class Broken final : public httpx::Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return Error("connection reset by peer"); }
  } broken;
  // Body is a reference and has to be set here, and `broken` must outlive the request.
  const Request request{.Ctx = Context::Background(), .Body = broken};
  // One request can serve all three calls because its reader fails every time and so has nothing
  // to use up.
  for (const Error& error : {BindJSON<Rename>(request).error(), ReadBody(request).error(),
                             StreamBody(request, 1, [](std::string_view) -> Status { return {}; }).error()}) {
    EXPECT_TRUE(error.Is(kErrUnreadableBody)) << error;
    EXPECT_FALSE(error.Is(kErrRequestTooLarge) || error.Is(kErrEmptyBody)) << error;
  }
}

TEST(BindJSONTest, AnOptionalBodyMayBeBlankButNotBroken) {
  const test::ApiClient api = Serve([](const Request& request) -> Reply {
    // The format has no "{}", so the client does not see the parser's message.
    return WriteJSON(200, TRY(OrDetail(BindOptionalJSON<Rename>(request), 400, "invalid JSON body")));
  });
  // Blanks and line feeds alone count as no body, which gives a default Rename, while "{" is a
  // value that broke off.
  EXPECT_EQ(api.Post("/1", " \n").Body, "{\"name\":\"\"}\n");
  EXPECT_EQ(api.Post("/1", "{").Refusal(), "400 invalid JSON body");
}

}  // namespace
}  // namespace qv::httpapi
