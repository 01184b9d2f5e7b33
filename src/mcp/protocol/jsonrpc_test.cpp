/*
 * Pins down the wire format by exact text and the rules for what counts as a message. The cases go
 * from whole messages through refusals and batches to text that breaks off early, where just the
 * id and the kind of message can be recovered. Must comes from the support matchers and unwraps a
 * result that is expected to succeed.
 */
#include "mcp/protocol/jsonrpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace qv::jsonrpc {
namespace {

TEST(JSONRpcTest, EachKindOfMessageSurvivesARoundTrip) {
  for (const std::string_view text : {
           R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"x":1}})",
           R"({"jsonrpc":"2.0","method":"m"})",
           R"({"jsonrpc":"2.0","id":9007199254740993,"result":null})",
           R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad","data":[1]}})",
       }) {
    // Comparing whole texts also fixes the order of the members. The id 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so it comes back unchanged only if ids are not read as
    // doubles.
    EXPECT_EQ(Encode(test::Must(Decode(text)).at(0)), text);
  }
  EXPECT_EQ(test::Must(Decode(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])")).size(),
            2u);
}

// The cases are an empty batch, a bare number, a missing version, a response with neither result
// nor error, an id of the wrong type and a method with a null id.
TEST(JSONRpcTest, OtherJsonIsNoMessage) {
  // A request's id may not be null: that would make it a notification that asks for an answer.
  for (const std::string_view text :
       {"[]", "3", R"({"id":1,"result":1})", R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","id":{},"method":"m"})", R"({"jsonrpc":"2.0","id":null,"method":"m"})"}) {
    EXPECT_TRUE(Decode(text).Is(kErrInvalidMessage)) << text;
  }
}

}  // namespace
}  // namespace qv::jsonrpc

namespace qv::jsonrpc {
namespace {

TEST(JSONRpcTest, RefusedTextIsAParseErrorOnlyWhenItIsNoJson) {
  // An object left open is a syntax error, while the texts below parse well and fail on their
  // shape.
  EXPECT_EQ(Refusal(Decode("{").error()).Error->Code, kParseError);
  for (const std::string_view text :
       {"[]", R"({"jsonrpc":"1.0","id":1,"method":"m"})", R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","id":{},"method":"m"})", R"({"jsonrpc":"2.0","id":null,"method":"m"})"}) {
    const Message refusal = Refusal(Decode(text).error());
    EXPECT_EQ(refusal.Error->Code, kInvalidRequest) << text;
    EXPECT_TRUE(refusal.ID.IsNull()) << text;
  }
  // One flag serves both calls, which shows that Decode sets it back to false for a single
  // message.
  bool batch = false;
  ASSERT_TRUE(Decode(R"([{"jsonrpc":"2.0","method":"a"}])", &batch));
  EXPECT_TRUE(batch);
  ASSERT_TRUE(Decode(R"({"jsonrpc":"2.0","method":"a"})", &batch));
  EXPECT_FALSE(batch);
}

// A batch is answered item by item: an item that is no message gets its own Invalid Request, and the others
// are served.
TEST(JSONRpcTest, AnItemOfABatchThatIsNoMessageIsRefusedAlone) {
  const auto messages =
      Decode(R"([{"jsonrpc":"2.0","id":1,"method":"a"},5,{"jsonrpc":"1.0","id":2,"method":"b"},)"
             R"({"jsonrpc":"2.0","id":null,"method":"c"}])");
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_TRUE((*messages)[0].IsRequest());
  EXPECT_FALSE((*messages)[0].Invalid);
  // Items 1 to 3 are a number, a wrong version and a null id. The wrong version came with id 2,
  // yet its answer has id null like the others.
  for (const size_t i : {size_t{1}, size_t{2}, size_t{3}}) {
    EXPECT_TRUE((*messages)[i].Invalid) << i;
    EXPECT_EQ(Encode((*messages)[i]),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  }
  // An empty array has no item to answer and is refused as a whole; a syntax error spoils the
  // whole text, good items included.
  EXPECT_TRUE(Decode("[]").Is(kErrInvalidMessage));
  EXPECT_TRUE(Decode("[1,").Is(json::kErrSyntax));
}

// The cases cover white space and an escaped quote, an id nested in params, which must not be
// taken, and a bracket inside a string, which must not close anything. An id of 12 at the very end
// gives null, as more digits might have followed.
TEST(JSONRpcTest, TheIdOfATruncatedRequestIsReadFromItsStart) {
  const struct {
    std::string_view Start;
    json::Value ID;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"a":"xxx)", 7},
      {R"( { "jsonrpc" : "2.0" , "id" : "a\"b" , "params":[{"id":1)", "a\"b"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"id":3,"text":"xx)", nullptr},
      {R"({"jsonrpc":"2.0","method":"m","params":{"x":[1,{"y":"}"}]},"id":12,"more":"xx)", 12},
      {R"({"jsonrpc":"2.0","id":12)", nullptr},
      {R"({"jsonrpc":"2.0","id":{"x":1},"params":"xx)", nullptr},
      {R"(xxxxxx)", nullptr},
  };
  for (const auto& [start, id] : cases) {
    // Starts out true to prove that PeekID clears it.
    bool response = true;
    EXPECT_EQ(PeekID(start, &response), id) << start;
    EXPECT_FALSE(response) << start;
  }
  // An answer to a request of ours is no request to answer, wherever its result or error begins.
  for (const std::string_view start :
       {R"({"jsonrpc":"2.0","id":4,"result":{"x":"xxx)", R"({"result":{"x":"xxx)",
        R"({"id":4,"error":{"code":1,"message":"xx)"}) {
    bool response = false;
    PeekID(start, &response);
    EXPECT_TRUE(response) << start;
  }
  // The id stands before the cut, so it is found although the result is incomplete.
  EXPECT_EQ(PeekID(R"({"jsonrpc":"2.0","id":4,"result":"xx)"), 4);
  const Message answer = TooLong(R"({"jsonrpc":"2.0","id":5,"params":"xx)", size_t{64} << 20);
  EXPECT_EQ(
      Encode(answer),
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"message too long: a message may hold at most 64 MiB"}})");
}

}  // namespace
}  // namespace qv::jsonrpc
