#include "desktop/frame/acl.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "base/url.h"

namespace qv::frame {
namespace {

// The frame's own commands by permission; "frame:core" also holds what "frame:event" allows.
const std::vector<Permission>& FramePermissions() {
  static const std::vector<Permission> permissions = [] {
    const auto frame = [](std::string_view name) { return fmt::format("{}{}", kFrameCommandPrefix, name); };
    return std::vector<Permission>{
        {.Id = std::string(kEventPermission),
         .Allow = {frame("event.listen"), frame("event.unlisten"), frame("event.emit"),
                   frame("event.emit_to")}},
        {.Id = std::string(kCorePermission),
         .Allow = {frame("app.name"), frame("app.version"), frame("app.identifier"), frame("log"),
                   frame("notification")},
         .Includes = {std::string(kEventPermission)}},
        {.Id = std::string(kDialogPermission), .Allow = {frame("dialog.message")}},
        {.Id = std::string(kExitPermission), .Allow = {frame("process.exit")}},
        {.Id = std::string(kRestartPermission), .Allow = {frame("process.restart")}},
        {.Id = std::string(kShellOpenPermission), .Allow = {frame("shell.open")}},
    };
  }();
  return permissions;
}

// The port as a number text, the scheme's default when none is written.
std::string EffectivePort(const url::URL& address) {
  std::string port = address.Port();
  if (!port.empty()) return port;
  if (address.Scheme == "http") return "80";
  if (address.Scheme == "https") return "443";
  return "";
}

// "*" stands for any run of characters, every other character for itself.
bool GlobMatches(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct Verdict {
  bool Allowed = false;
  bool Denied = false;
};

void Collect(const std::vector<Permission>& known, std::string_view id, std::string_view command,
             Verdict& verdict, int depth = 0) {
  if (depth > 8) return;
  for (const Permission& permission : known) {
    if (permission.Id != id) continue;
    if (std::ranges::find(permission.Allow, command) != permission.Allow.end()) verdict.Allowed = true;
    if (std::ranges::find(permission.Deny, command) != permission.Deny.end()) verdict.Denied = true;
    for (const std::string& included : permission.Includes)
      Collect(known, included, command, verdict, depth + 1);
  }
}

bool Known(const std::vector<Permission>& known, std::string_view id) {
  return std::ranges::any_of(known, [&](const Permission& permission) { return permission.Id == id; });
}

}  // namespace

bool PageMatches(std::string_view pattern, std::string_view address) {
  const auto wanted = url::Parse(pattern);
  const auto page = url::Parse(address);
  if (!wanted || !page || wanted->Host.empty() || page->Host.empty()) return false;
  if (wanted->Scheme != page->Scheme) return false;
  if (ascii::ToLower(wanted->Hostname()) != ascii::ToLower(page->Hostname())) return false;
  if (EffectivePort(*wanted) != EffectivePort(*page)) return false;
  const std::string path = page->Path.empty() ? "/" : page->Path;
  return GlobMatches(wanted->Path.empty() ? "/" : wanted->Path, path);
}

Acl::Acl() { data_.Lock()->Permissions = FramePermissions(); }

Status Acl::Define(Permission permission) {
  auto data = data_.Lock();
  if (Known(data->Permissions, permission.Id))
    return Errorf("permission {} is already defined", permission.Id);
  data->Permissions.push_back(std::move(permission));
  return {};
}

Status Acl::AddGrant(Grant grant) {
  auto data = data_.Lock();
  if (std::ranges::any_of(data->Grants, [&](const Grant& known) { return known.Name == grant.Name; }))
    return Errorf("grant {} already exists", grant.Name);
  for (const std::string& id : grant.Permissions)
    if (!Known(data->Permissions, id))
      return Errorf("grant {} names the unknown permission {}", grant.Name, id);
  data->Grants.push_back(std::move(grant));
  return {};
}

bool Acl::HasGrant(std::string_view name) const {
  const auto data = data_.Lock();
  return std::ranges::any_of(data->Grants, [&](const Grant& grant) { return grant.Name == name; });
}

Status Acl::Check(std::string_view window, std::string_view page, std::string_view command) const {
  Verdict verdict;
  {
    const auto data = data_.Lock();
    for (const Grant& grant : data->Grants) {
      if (std::ranges::find(grant.Windows, window) == grant.Windows.end()) continue;
      if (!std::ranges::any_of(grant.Pages,
                               [&](const std::string& pattern) { return PageMatches(pattern, page); }))
        continue;
      for (const std::string& id : grant.Permissions) Collect(data->Permissions, id, command, verdict);
    }
  }
  if (verdict.Allowed && !verdict.Denied) return {};
  return Errorf("command {} not allowed on window {} at {}", command, Quoted(window), page);
}

}  // namespace qv::frame
