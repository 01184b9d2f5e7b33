/*
 * Feeds one line through the redactor at every piece size, from one byte to the whole line.
 */
#include "vault/line_redactor.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "vault/testing.h"

namespace qv::vault {
namespace {

TEST(LineRedactorTest, HidesASecretWhereverItsLineIsCut) {
  const test::ScopedSecrets secrets({{"t", "SECRET-VALUE"}});
  constexpr std::string_view kLine = "before é and more SECRET-VALUE after é and more";
  for (size_t size = 1; size <= kLine.size(); ++size) {
    std::string shown;
    LineRedactor redactor([&](std::string_view text) { shown += text; });
    for (size_t at = 0; at < kLine.size(); at += size) redactor.Write(kLine.substr(at, size));
    redactor.Flush();
    // A secret that is emitted in several parts gets a placeholder for each part, so they are all
    // removed first.
    EXPECT_EQ(ReplaceAll(shown, "[t]", ""), "before é and more  after é and more") << size;
  }
}

}  // namespace
}  // namespace qv::vault
