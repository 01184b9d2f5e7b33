#include "platform/config/settings.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "platform/config/config.h"

namespace qv::config {
namespace {

std::string BaseURL(std::string_view text) { return std::string(TrimRight(Trim(text), "/")); }

bool NamesAnotherMachine(std::string_view address) {
  const auto parsed = url::Parse(address);
  if (!parsed || parsed->Host.empty()) return false;
  const std::string host = parsed->Hostname();
  return host != "localhost" && !host.starts_with("127.") && host != "::1" && host != "0.0.0.0";
}

}  // namespace

std::string Settings::WebBaseURL() const {
  return Or(BaseURL(WebURL), fmt::format("http://localhost:{}", WebPort));
}

std::string Settings::DashboardLinkBase() const {
  const std::string web = BaseURL(WebURL);
  return Or(BaseURL(DashboardURL), NamesAnotherMachine(web) ? web : "");
}

std::string Settings::SelfURL() const {
  std::string host(Trim(WorkerHost));
  if (host.empty() || host == "*" || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  if (host.contains(':') && !host.starts_with('[')) host = fmt::format("[{}]", host);
  return Or(BaseURL(SelfBaseURL), fmt::format("http://{}:{}", host, WorkerPort));
}

std::string Settings::InstanceLabel() const {
  return FirstNonEmpty(Trim(InstanceName), Cut(os::Hostname().value_or(""), ".").Before, "quorvantelisk");
}

std::string Settings::WorktreeRoot() const {
  return WorktreeDir.empty() ? path::Join(RootDir(), "worktrees") : WorktreeDir;
}

std::string Settings::LogRoot() const { return LogDir.empty() ? path::Join(RootDir(), "logs") : LogDir; }

std::string Settings::BareRepoDir() const { return path::Join(WorktreeRoot(), ".bare"); }

std::string Settings::NormalizedDatabaseURL() const { return NormalizeDatabaseURL(DatabaseURL); }

}  // namespace qv::config
