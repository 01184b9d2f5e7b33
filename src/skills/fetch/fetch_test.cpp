/*
 * Runs FetchSourceURL against fake HTTP servers, and the URL, address and pins helpers on plain
 * values and temporary folders. FetchTest supplies a setting that permits private addresses, one
 * server, and a source located on that server, which makes it the library's own host. A test that
 * needs the strict behaviour changes the setting through config_ before it fetches.
 */
#include "skills/fetch/fetch.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/collections.h"
#include "platform/config/testing.h"
#include "skills/fetch/provider_state.h"
#include "support/http_fake.h"
#include "support/matchers.h"
#include "vault/testing.h"

namespace qv::skills {
namespace {

using test::FailsWith;
using test::IsOkAnd;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNeedsHttps[] = "the URL must be https://";

class FetchTest : public ::testing::Test {
 protected:
  Result<std::string> Fetch(std::string_view location, size_t limit = 100) const {
    return FetchSourceURL(Context::Background(), location, limit, source_);
  }

  test::ScopedConfig config_{{"SKILL_SOURCES_ALLOW_PRIVATE", "Yes"}};
  test::HttpFake server_;
  // Declared after server_, since members are initialised in order and this one asks the server
  // for its URL.
  SkillSource source_{.Location = server_.URL("/index.json")};
};

TEST_F(FetchTest, OnlyHttpsAndPermittedLoopbackAreValid) {
  EXPECT_OK(ValidFetchURL(" HTTPS://example.test/a "));
  EXPECT_OK(ValidFetchURL("http://[::1]:8/a"));
  EXPECT_THAT(ValidFetchURL("http://10.0.0.5/a"), FailsWith(kNeedsHttps));
  EXPECT_THAT(ValidFetchURL("ftp://localhost/a"), FailsWith(kNeedsHttps));
  EXPECT_THAT(ValidFetchURL("/a "), FailsWith(R"(not a URL: "/a ")"));
  EXPECT_THAT(ValidFetchURL("https://me@example.test"), FailsWith(StartsWith("remove the credentials")));
  config_.Set("SKILL_SOURCES_ALLOW_PRIVATE", "0");
  EXPECT_THAT(ValidFetchURL("http://127.0.0.1/a"), FailsWith(kNeedsHttps));
}

TEST(BlockedIPTest, RefusesEveryFormOfAnInnerAddress) {
  for (const char* text : {"127.0.0.1",
                           "10.1.2.3",
                           "172.31.0.1",
                           "169.254.169.254",
                           "100.64.1.1",
                           "0.1.2.3",
                           "192.0.0.8",
                           "198.19.0.1",
                           "224.0.0.1",
                           "255.255.255.255",
                           "::",
                           "::1",
                           "fd00::1",
                           "fe80::1",
                           "ff02::1",
                           "::ffff:192.168.1.1",
                           "64:ff9b::10.0.0.1",
                           "64:ff9b:1::127.0.0.1",
                           "2002:a00:1::",
                           "2001:0:808:808::1"}) {
    EXPECT_TRUE(BlockedIP(httpx::IPAddr::Parse(text).value())) << text;
  }
  for (const char* text : {"8.8.8.8", "172.32.0.1", "64:ff9b::8.8.8.8", "2002:808:808::", "2606:4700::1"}) {
    EXPECT_FALSE(BlockedIP(httpx::IPAddr::Parse(text).value())) << text;
  }
}

TEST_F(FetchTest, DialsNoPrivateAddressUnlessPermitted) {
  config_.Set("SKILL_SOURCES_ALLOW_PRIVATE", "");
  // HTTPS satisfies the scheme rule, so the refusal below has to come from the address.
  const test::HttpFake inner(test::HttpFake::kSelfSignedHttps);
  for (const char* host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
    EXPECT_THAT(Fetch(fmt::format("https://{}:{}/a", host, inner.Port())),
                FailsWith(HasSubstr("refusing a private, loopback or link-local address")));
  }
}

TEST_F(FetchTest, JudgesEachRedirectAndFollowsFour) {
  server_.On("GET /0", 200, "end");
  // Path /n leads to /n-1, so /4 reaches the end after four redirects and /5 would need a fifth.
  for (int hop = 1; hop <= 5; ++hop) {
    server_.On(fmt::format("GET /{}", hop), test::RedirectTo(fmt::format("/{}", hop - 1)));
  }
  // Private addresses are permitted here, so this hop is refused for its plain HTTP: the URL rule
  // is applied again to a redirect's target.
  server_.On("GET /inward", test::RedirectTo("http://169.254.169.254/latest"));
  EXPECT_THAT(Fetch(server_.URL("/4")), IsOkAnd("end"));
  EXPECT_THAT(Fetch(server_.URL("/5")), FailsWith(EndsWith("too many redirects")));
  EXPECT_THAT(Fetch(server_.URL("/inward")), FailsWith(EndsWith(kNeedsHttps)));
}

TEST_F(FetchTest, FailuresNameTheURLWithoutItsQuery) {
  server_.On("GET /five", 200, "12345");
  EXPECT_THAT(Fetch(server_.URL("/five"), 5), IsOkAnd("12345"));
  EXPECT_THAT(Fetch(server_.URL("/five?key=k"), 4),
              FailsWith("fetch " + server_.URL("/five") + ": larger than 4 bytes"));
  EXPECT_THAT(Fetch(server_.URL("/no?key=k")), FailsWith("fetch " + server_.URL("/no") + ": HTTP 404"));
  // No answer arrives here, and an error made from a transport failure must leave out the query as
  // well.
  EXPECT_THAT(Fetch(test::UnreachableURL() + "/a?key=k"),
              FailsWith(AllOf(StartsWith("fetch "), Not(HasSubstr("key")))));
}

TEST_F(FetchTest, CredentialGoesToTheLibrarysOwnHostAlone) {
  test::ScopedVault vault;
  vault.Put("skillsource:7/TOKEN", "library-token-1");
  source_.CredentialRef = "vault:skillsource:7/TOKEN";
  test::HttpFake other;
  other.On("/", 200);
  server_.On("/", test::RedirectTo(fmt::format("http://localhost:{}/moved", other.Port())));

  EXPECT_OK(Fetch(server_.URL("/a")));
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer library-token-1");
  EXPECT_EQ(server_.Last().Header("User-Agent"), "skill-source-fetch/1");
  EXPECT_EQ(other.Last("/moved").Header("Authorization"), "");
  // Asked directly, without a redirect, the foreign host gets no credential either.
  EXPECT_OK(Fetch(other.URL("/direct")));
  EXPECT_EQ(other.Last("/direct").Header("Authorization"), "");

  // Nothing is stored under this reference, and the fetch goes ahead without the header instead of
  // failing.
  source_.CredentialRef = "vault:skillsource:8/TOKEN";
  EXPECT_OK(Fetch(server_.URL("/a")));
  EXPECT_FALSE(server_.Last().Headers.Has("Authorization"));
}

TEST(ProviderStateTest, MissingIsEmptyAndCorruptIsAnError) {
  using Pins = StringMap<int>;
  const test::TempDir dir;
  EXPECT_THAT(ReadProviderState<Pins>(dir.Path("lib")), IsOkAnd(Pins()));
  ASSERT_OK(WriteProviderState(dir.Path("lib"), Pins{{"a", 1}}));
  EXPECT_EQ(dir.Read("lib/pins.json"), "{\n  \"a\": 1\n}");
  // Broken JSON must not read as an empty record, or the next write would replace the pins of
  // installed versions.
  dir.Write("lib/pins.json", "{");
  EXPECT_THAT(ReadProviderState<Pins>(dir.Path("lib")),
              FailsWith(StartsWith("the library's pins.json is corrupt (")));
}

TEST(ProviderStateTest, RemovesOnlyBelowTheLibrariesFolder) {
  const test::TempDir dir;
  const test::ScopedEnv libraries("SKILL_LIBRARIES_DIR", dir.Path("libs"));
  dir.Mkdir("libs/a");
  dir.Mkdir("beside");
  // The last path begins with the libraries folder as text but leads out of it through "..", so
  // comparing prefixes would not do.
  for (const std::string& spared : {std::string(), dir.Path("libs"), dir.Path("libs") + "/../beside"}) {
    EXPECT_OK(RemoveWithin(spared));
  }
  EXPECT_TRUE(dir.Exists("libs/a") && dir.Exists("beside"));
  EXPECT_OK(RemoveWithin(dir.Path("libs/a")));
  EXPECT_FALSE(dir.Exists("libs/a"));
}

}  // namespace
}  // namespace qv::skills
