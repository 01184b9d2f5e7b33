#include "bridges/mcp/artifacts.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/artifactpath/artifactpath.h"

namespace qv::bridges::mcp {

ToolResult SaveArtifact(const Bridge& bridge, const Context& ctx, const ArtifactSaveArgs& args) {
  const std::string own(Trim(os::Getenv("TASK_KEY")));
  if (own.empty()) return ErrText("TASK_KEY is not set — this tool only works inside a task run");
  if (const std::string asked(Trim(args.TaskKey.value_or(""))); !asked.empty() && asked != own) {
    return ErrText(fmt::format("task_key {} is not your task ({})", Quoted(asked), own));
  }
  const std::string given(Trim(args.Path));
  if (given.empty()) return ErrText("path is required");

  auto here = os::Getwd();
  if (!here) return ErrJSON(here.error());
  auto root = os::RealPath(*here);
  if (!root) return ErrJSON(root.error());
  const std::string joined = path::IsAbs(given) ? given : path::Join(*here, given);
  auto file = os::RealPath(joined);
  if (!file) return ErrText(fmt::format("cannot read {}: {}", args.Path, file.error().Message()));
  auto relative = path::Rel(*root, *file);
  if (!relative || *relative == ".." || relative->starts_with(std::string("..") + path::Separator()) ||
      path::IsAbs(*relative)) {
    return ErrText(fmt::format(
        "{} is outside your working directory — only files you produced there can be filed", args.Path));
  }
  if (artifactpath::Secret(*relative)) {
    return ErrText(fmt::format("{} looks like a credentials file and cannot be filed", args.Path));
  }
  auto info = os::Stat(*file);
  if (!info) return ErrText(fmt::format("cannot read {}: {}", args.Path, info.error().Message()));
  if (!info->IsRegular()) return ErrText(fmt::format("{} is not a regular file", args.Path));
  if (info->Size > kMaxArtifactBytes) return ErrText(fmt::format("{} is over 5 MB", args.Path));
  auto content = os::ReadFile(*file, kMaxArtifactBytes + 1);
  if (!content) return ErrJSON(content.error());

  const json::Value body = json::Object{{"path", ReplaceAll(*relative, "\\", "/")},
                                        {"kind", args.Kind.value_or("")},
                                        {"title", args.Title.value_or("")},
                                        {"primary", args.Primary.value_or(false)},
                                        {"content_base64", Base64Encode(*content)}};
  return bridge.Direct(ctx, "POST", "/internal/tasks/" + url::PathEscape(own) + "/artifacts/save", nullptr,
                       &body);
}

}  // namespace qv::bridges::mcp
