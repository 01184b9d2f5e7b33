/*
 * Checks that secrets are masked in attachments, subject and message before they leave, and that
 * the size limit respects character boundaries. Each test that expects masking registers its
 * secret in a scoped vault first.
 */
#include "messaging/support/support.h"

#include <string>

#include <gtest/gtest.h>

#include "support/http_fake.h"
#include "support/matchers.h"
#include "vault/redactor.h"
#include "vault/testing.h"

namespace qv::support {
namespace {

TEST(SupportAttachments, TextIsMaskedWholeThenCutOnACharacter) {
  const test::ScopedVault vault;
  vault::RegisterNamed("db", "hunter2-very-secret");

  // Cut first, the secret's tail would leave.
  const Attachment straddling =
      Masked({"app.log", "hunter2-very-secret" + std::string(kMaxAttachmentBytes - 5, 'x')});
  // The 19 characters of the secret become the 11 of "[db:secret]", which leaves the text 6 bytes
  // over the limit. The cut takes those from the front of the marker.
  EXPECT_EQ(straddling.Content.size(), kMaxAttachmentBytes);
  EXPECT_EQ(straddling.Content.find("secret"), std::string::npos);
  EXPECT_EQ(straddling.Content.find("very"), std::string::npos);

  // The accented letter has two bytes and the text is one byte too long. Half a letter may not
  // stay, so both bytes go and the result is one below the limit.
  const Attachment accented = Masked({"app.txt", "\xC3\xA9" + std::string(kMaxAttachmentBytes - 1, 'x')});
  EXPECT_EQ(accented.Content, std::string(kMaxAttachmentBytes - 1, 'x'));

  // Over the limit and with a secret at its end, yet expected back unchanged, as the name is an
  // image's.
  const std::string image(kMaxAttachmentBytes + 10, 'A');
  EXPECT_EQ(Masked({"Shot.JPEG", image + "hunter2-very-secret"}).Content, image + "hunter2-very-secret");
  for (const char* name : {"a.png", "b.GIF", "c.webp", "d.jpg"}) EXPECT_TRUE(IsImageAttachment(name)) << name;
  for (const char* name : {"a.log", "png", "a.png.txt"}) EXPECT_FALSE(IsImageAttachment(name)) << name;
}

TEST(SupportBugReport, TheSubjectAndTheDescriptionAreMaskedToo) {
  const test::ScopedVault vault;
  vault::RegisterNamed("db", "hunter2-very-secret");
  test::HttpFake service;
  // The answer needs an id, which becomes that of the ticket.
  service.On("/", 200, R"({"id": "T-7"})");
  const Ticket ticket = test::Must(SendBugReport(
      Context::Background(), service.URL(),
      {.Subject = "Leaked hunter2-very-secret", .Message = "It printed hunter2-very-secret twice."}));
  EXPECT_EQ(ticket.ID, "T-7");
  // Looks at the body that the service received; the marker bears the name the secret was
  // registered under.
  const json::Value sent = service.Last().JSON();
  EXPECT_EQ(sent["subject"], "Leaked [db:secret]");
  EXPECT_EQ(sent["message"], "It printed [db:secret] twice.");
}

}  // namespace
}  // namespace qv::support
