#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

// Which window and which page may call which command. A call passes when a grant names its window's
// label, one of the grant's address patterns matches the calling page and one of its permissions allows
// the command, and no matching grant denies it.
namespace qv::frame {

// The frame's own permissions and the calls of the script interface that they allow.
inline constexpr std::string_view kCorePermission = "frame:core";          // app.name, app.version,
                                                                           // app.identifier, log,
                                                                           // notification and frame:event
inline constexpr std::string_view kEventPermission = "frame:event";        // event.listen, event.unlisten,
                                                                           // event.emit, event.emit_to
inline constexpr std::string_view kDialogPermission = "dialog:message";    // dialog.message
inline constexpr std::string_view kExitPermission = "process:exit";        // process.exit
inline constexpr std::string_view kRestartPermission = "process:restart";  // process.restart
inline constexpr std::string_view kShellOpenPermission = "shell:open";     // shell.open

// The frame's own commands begin with this prefix ("frame|event.listen"); the script interface calls
// them, and an application's dispatcher never sees them.
inline constexpr std::string_view kFrameCommandPrefix = "frame|";

// A permission of the application's manifest: the commands it allows or denies, or other permissions
// that it gathers (a set such as "allow-app-commands").
struct Permission {
  std::string Id;
  std::vector<std::string> Allow;
  std::vector<std::string> Deny;
  std::vector<std::string> Includes;
};

struct Grant {
  std::string Name;
  // Labels of the windows the grant applies to, compared exactly.
  std::vector<std::string> Windows;
  // Address patterns: scheme, host and port match exactly; the path matches with "*" standing for any
  // run of characters ("http://127.0.0.1:3200/*", kBundlePattern).
  std::vector<std::string> Pages;
  std::vector<std::string> Permissions;
};

// Whether `address` matches `pattern` as a grant's page pattern does. Either failing to parse is no match.
bool PageMatches(std::string_view pattern, std::string_view address);

// The permission data of one application; safe on any thread.
class Acl {
 public:
  Acl();

  // Adds a permission of the application's manifest. Fails on an id that is already known.
  Status Define(Permission permission);
  // Adds a grant. Fails on a name already granted or on a permission that is not known; nothing changes
  // then.
  Status AddGrant(Grant grant);
  bool HasGrant(std::string_view name) const;

  // Passes an allowed call; a refused one fails with a text that names the command, the window and the
  // page ("command retry_boot not allowed on window \"other\" at http://127.0.0.1:3300/").
  Status Check(std::string_view window, std::string_view page, std::string_view command) const;

 private:
  struct Data {
    std::vector<Permission> Permissions;
    std::vector<Grant> Grants;
  };
  Guarded<Data> data_;
};

}  // namespace qv::frame
