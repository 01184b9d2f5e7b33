/*
 * Checks the URL rules on plain strings, mostly at their edges: a port, a missing scheme, a
 * look-alike host, empty text.
 */
#include "gitops/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::gitops {
namespace {

TEST(ProviderTest, IsConfiguredOrDetected) {
  // URL, configured provider, expected result. The first row shows a known setting beating the
  // URL, the second an unknown one being ignored.
  const std::string_view cases[][3] = {
      {"https://git.example/a/b", " GitHub ", "github"},
      {"https://GitHub.com:443/a/b.git", "other", "github"},
      {"https://notgithub.com/a/b.git", "", "gitea"},
      {"git@github.com:a/b.git", "", "gitea"},
      {"https://acme.visualstudio.com/p", "", "azure"},
      {"https://tfs.example/c/p/_git/r", "", "azure"},
      {"", "", "gitea"},
  };
  for (const auto& [url, configured, provider] : cases) {
    EXPECT_EQ(DetectProvider(url, configured), provider) << url;
  }
}

TEST(ProviderTest, ReadsOwnerAndRepository) {
  EXPECT_EQ(ParseOwnerRepo("https://h/group/sub/repo.git/"), (OwnerRepo{"sub", "repo"}));
  EXPECT_EQ(ParseOwnerRepo("repo"), (OwnerRepo{"", "repo"}));
  EXPECT_EQ(ParseOwnerRepo(""), OwnerRepo());
}

TEST(ProviderTest, TurnsTheShortSSHFormIntoAURL) {
  EXPECT_EQ(HttpsFromSCP("git@github.com:/a/b.git"), "https://github.com/a/b.git");
  EXPECT_EQ(HttpsFromSCP("host:a/b"), "https://host/a/b");
  // These come back unchanged: one has a scheme, one a slash before its colon, one no path.
  for (const char* other : {"ssh://git@h/a", "/srv/a:b", "host:"}) EXPECT_EQ(HttpsFromSCP(other), other);
}

}  // namespace
}  // namespace qv::gitops
