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
    EXPECT_EQ(Encode(test::Must(Decode(text)).at(0)), text);
  }
  EXPECT_EQ(test::Must(Decode(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])")).size(),
            2u);
}

TEST(JSONRpcTest, OtherJsonIsNoMessage) {
  for (const std::string_view text : {"[]", "3", R"({"id":1,"result":1})", R"({"jsonrpc":"2.0","id":1})",
                                      R"({"jsonrpc":"2.0","id":{},"method":"m"})"}) {
    EXPECT_TRUE(Decode(text).Is(kErrInvalidMessage)) << text;
  }
}

}  // namespace
}  // namespace qv::jsonrpc
