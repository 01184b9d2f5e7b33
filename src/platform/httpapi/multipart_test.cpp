/*
 * Runs ReadMultipartForm behind a handler that prints each part as [name|filename|content], so
 * that one string shows all that was read, and checks the refusals for a missing end, size and
 * content type.
 */
#include "platform/httpapi/multipart.h"

#include <string>

#include "support/api_client.h"
#include "support/matchers.h"

namespace qv::httpapi {
namespace {

TEST(MultipartFormTest, ReadsThePartsOrSaysWhyNot) {
  const test::ApiClient plain([](const Request& request) -> Reply {
    std::string text;
    for (const FormPart& part : TRY(ReadMultipartForm(request, 300))) {
      text += fmt::format("[{}|{}|{}]", part.Name, part.Filename, part.Content);
    }
    return WriteBytes(200, "text/plain", text);
  });
  const test::ApiClient api =
      plain.WithHeader("Content-Type", "Multipart/Form-Data; charset=utf-8; boundary=\"b\"");
  // The second part's content holds a blank line and "--b". Neither ends it, because a delimiter
  // has to start a line, so "2--b" comes back whole.
  const std::string parts =
      "--b\r\nContent-Disposition: form-data; name=note\r\n\r\n\r\n"
      "--b\r\ncontent-disposition: form-data; filename=\"../a;\\\"x.zip\"; name=\"file\"\r\nContent-Type: "
      "x/y\r\n\r\n1\r\n\r\n2--b";
  EXPECT_EQ(api.Post("/", parts + "\r\n--b--\r\n").Body, "[note||][file|a;\"x.zip|1\r\n\r\n2--b]");
  EXPECT_EQ(api.Post("/", parts).Refusal(), "500 multipart: unexpected EOF");
  EXPECT_EQ(api.Post("/", std::string(301, 'x')).Refusal(),
            "413 request body too large: a body may hold at most 300 bytes");
  EXPECT_EQ(plain.Post("/", parts).Refusal(), "500 request Content-Type isn't multipart/form-data");
}

}  // namespace
}  // namespace qv::httpapi
