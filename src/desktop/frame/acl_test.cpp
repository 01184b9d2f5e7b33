#include "desktop/frame/acl.h"

#include <gtest/gtest.h>

#include "desktop/frame/config.h"

namespace qv::frame {
namespace {

TEST(FrameAclTest, PagePatternsMatchSchemeHostAndPortExactlyAndThePathByStar) {
  struct Case {
    std::string_view Pattern;
    std::string_view Page;
    bool Matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3200/*", "http://127.0.0.1:3200/", true},
      {"http://127.0.0.1:3200/*", "http://127.0.0.1:3200/tasks/1?x=2", true},
      {"http://127.0.0.1:3200/*", "http://127.0.0.1:3300/", false},
      {"http://127.0.0.1:3200/*", "https://127.0.0.1:3200/", false},
      {"http://127.0.0.1:3200/*", "http://localhost:3200/", false},
      {"http://127.0.0.1:3200/*", "http://127.0.0.1/", false},
      {"http://127.0.0.1:3200/*", "http://127.0.0.1:3200.evil.test/", false},
      {"http://localhost:80/*", "http://localhost/", true},
      {"http://127.0.0.1:3200/api/*", "http://127.0.0.1:3200/apix", false},
      {"http://127.0.0.1:3200/api/*", "http://127.0.0.1:3200/api/queue", true},
      {kBundlePattern, "quorvantelisk://localhost/index.html", true},
      {kBundlePattern, "quorvantelisk://localhost.evil/index.html", false},
      {kBundlePattern, "file:///index.html", false},
      {kBundlePattern, "not an address", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PageMatches(c.Pattern, c.Page), c.Matches) << c.Pattern << " " << c.Page;
}

class FrameAclGrantsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acl_.Define({.Id = "allow-shell-status", .Allow = {"shell_status"}}));
    ASSERT_TRUE(acl_.Define({.Id = "deny-retry-boot", .Deny = {"retry_boot"}}));
    ASSERT_TRUE(acl_.Define(
        {.Id = "allow-app-commands", .Allow = {"retry_boot"}, .Includes = {"allow-shell-status"}}));
    ASSERT_TRUE(acl_.AddGrant({.Name = "dashboard",
                               .Windows = {"main"},
                               .Pages = {"http://127.0.0.1:3200/*", "http://localhost:3200/*"},
                               .Permissions = {"allow-app-commands", std::string(kEventPermission)}}));
    ASSERT_TRUE(
        acl_.AddGrant({.Name = "local",
                       .Windows = {"main"},
                       .Pages = {std::string(kBundlePattern)},
                       .Permissions = {"allow-app-commands", std::string(kCorePermission),
                                       std::string(kDialogPermission), std::string(kShellOpenPermission)}}));
  }

  Acl acl_;
};

TEST_F(FrameAclGrantsTest, CallsPassOnlyFromTheGrantedWindowAndPages) {
  EXPECT_TRUE(acl_.Check("main", "http://127.0.0.1:3200/", "shell_status"));
  EXPECT_TRUE(acl_.Check("main", "http://localhost:3200/tasks", "retry_boot"));
  EXPECT_TRUE(acl_.Check("main", "quorvantelisk://localhost/index.html", "shell_status"));
  EXPECT_TRUE(acl_.Check("main", "http://127.0.0.1:3200/", "frame|event.listen"));
  const Status other_window = acl_.Check("frame-window-1", "http://127.0.0.1:3200/", "shell_status");
  ASSERT_FALSE(other_window);
  EXPECT_EQ(other_window.error().Message(),
            "command shell_status not allowed on window \"frame-window-1\" at http://127.0.0.1:3200/");
  EXPECT_FALSE(acl_.Check("main", "http://127.0.0.1:3300/", "shell_status"));
  EXPECT_FALSE(acl_.Check("main", "http://127.0.0.1:8000/", "shell_status"));
  EXPECT_FALSE(acl_.Check("main", "http://127.0.0.1:3200/", "unknown_command"));
}

TEST_F(FrameAclGrantsTest, TheDashboardReachesEventsButNoOtherFrameService) {
  for (std::string_view command : {"frame|dialog.message", "frame|process.exit", "frame|process.restart",
                                   "frame|shell.open", "frame|notification", "frame|app.version"})
    EXPECT_FALSE(acl_.Check("main", "http://127.0.0.1:3200/", command)) << command;
  EXPECT_TRUE(acl_.Check("main", "quorvantelisk://localhost/index.html", "frame|dialog.message"));
  EXPECT_TRUE(acl_.Check("main", "quorvantelisk://localhost/index.html", "frame|shell.open"));
  EXPECT_TRUE(acl_.Check("main", "quorvantelisk://localhost/index.html", "frame|event.emit"));
  EXPECT_FALSE(acl_.Check("main", "quorvantelisk://localhost/index.html", "frame|process.exit"));
}

TEST_F(FrameAclGrantsTest, ADenyWinsAndBadGrantsChangeNothing) {
  ASSERT_TRUE(acl_.AddGrant({.Name = "no-retry",
                             .Windows = {"main"},
                             .Pages = {"http://localhost:3200/*"},
                             .Permissions = {"deny-retry-boot"}}));
  EXPECT_FALSE(acl_.Check("main", "http://localhost:3200/", "retry_boot"));
  EXPECT_TRUE(acl_.Check("main", "http://127.0.0.1:3200/", "retry_boot"));
  EXPECT_FALSE(acl_.AddGrant({.Name = "dashboard", .Windows = {"main"}, .Permissions = {}}));
  EXPECT_FALSE(acl_.AddGrant({.Name = "typo",
                              .Windows = {"main"},
                              .Pages = {"http://127.0.0.1:3300/*"},
                              .Permissions = {"allow-everything"}}));
  EXPECT_FALSE(acl_.HasGrant("typo"));
  EXPECT_FALSE(acl_.Check("main", "http://127.0.0.1:3300/", "shell_status"));
  EXPECT_FALSE(acl_.Define({.Id = "allow-shell-status"}));
}

}  // namespace
}  // namespace qv::frame
