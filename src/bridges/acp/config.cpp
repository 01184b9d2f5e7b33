/*
 * Turns an instance URL and a token into a stored JSON record and back. LoadConfig lays
 * environment values over the file and trims the outcome, and SaveConfig swaps in a finished
 * temporary file. Neither calls NormalizeInstanceURL, which holds the rules for scheme, host and
 * path, so a caller that wants the canonical address runs it before saving.
 */
#include "bridges/acp/config.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "os/env.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/httpx/address.h"

namespace qv::bridges::acp {
namespace {

// The leading dot ties the match to a label boundary: box.ts.net passes, boxts.net does not.
constexpr std::string_view kTailnetSuffix = ".ts.net";

bool Loopback(std::string_view host) {
  auto address = httpx::IPAddr::Parse(host);
  return address && address->IsLoopback();
}

}  // namespace

bool Config::Complete() const { return !IsBlank(InstanceURL) && !IsBlank(Token); }

std::string Config::String() const {
  return fmt::format("config{{instance_url: {}, token: [redacted]}}", Quoted(InstanceURL));
}

Result<std::string> ConfigPath() {
  auto folder = os::UserConfigDir();
  if (!folder) return folder.error().Wrap("no per-user config directory");
  return path::Join(*folder, "quorvantelisk", "acp.json");
}

Result<Config> LoadConfig(std::string_view path, const Lookup& env) {
  Config config;
  if (!path.empty()) {
    auto text = os::ReadFile(path, size_t{1} << 20);
    // A file that does not exist leaves the record empty so that the environment alone can fill
    // it; any other read failure ends the load.
    if (!text && !text.error().Is(os::kErrNotExist)) return text.error().Wrap("cannot read {}", path);
    if (text) {
      auto read = json::Decode<Config>(*text);
      if (!read)
        return Error(fmt::format("{} is not valid JSON; run `quorvantelisk-acp --setup` again", path));
      config = std::move(*read);
    }
  }
  // The value is trimmed before the test, so a variable of spaces counts as unset and the file's
  // value stays.
  if (std::string value(Trim(env("QUORVANTELISK_ACP_URL"))); !value.empty()) config.InstanceURL = value;
  if (std::string value(Trim(env("QUORVANTELISK_ACP_TOKEN"))); !value.empty()) config.Token = value;
  config.InstanceURL = std::string(TrimRight(Trim(config.InstanceURL), "/"));
  config.Token = std::string(Trim(config.Token));
  return config;
}

Status SaveConfig(std::string_view path, const Config& config) {
  const std::string folder = path::Dir(path);
  TRY(os::MkdirAll(folder, os::kPrivateDir).Wrap("cannot create {}", folder));
  // The temporary file shares the target's folder because a rename cannot cross file systems, and
  // the random part keeps two saves from using the same name.
  const std::string temporary = path::Join(folder, ".acp-" + crypto::RandomHex(8) + ".json");
  auto file = os::File::Create(temporary, os::kPrivateFile);
  if (!file) return file.error().Wrap("cannot write in {}", folder);
  // Removes the temporary file on each early return. After the rename that name is gone, so the
  // result of the removal is ignored.
  struct Cleanup {
    std::string Path;
    ~Cleanup() { os::Remove(Path).Ignore(); }
  } cleanup{temporary};
  // The mode is set before the token is written, so the secret is not in the file under a wider
  // one.
  TRY(os::Chmod(temporary, os::kPrivateFile).Wrap("cannot write {}", temporary));
  TRY(file->Write(json::EncodeIndented(config) + "\n").Wrap("cannot write {}", temporary));
  // Closing comes before the rename so that an error reported only at close leaves the old file in
  // place.
  TRY(file->Close());
  TRY(os::Rename(temporary, path).Wrap("cannot save {}", path));
  return {};
}

bool PrivateHost(std::string_view host) {
  // A trailing dot marks a fully qualified name, so "localhost." must match like "localhost".
  std::string name = ToLower(TrimSuffix(host, "."));
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(kTailnetSuffix) ||
         Loopback(name);
}

Result<std::string> NormalizeInstanceURL(std::string_view text) {
  const std::string trimmed(TrimRight(Trim(text), "/"));
  if (trimmed.empty()) return Error("the instance URL is empty");
  const std::string example = "enter a full URL such as " + std::string(kExampleURL);
  auto parsed = url::Parse(trimmed);
  if (!parsed || parsed->Host.empty() || (parsed->Scheme != "http" && parsed->Scheme != "https"))
    return Error(example);
  if (parsed->User) return Error("the instance URL must not contain a user name or password");
  if (!parsed->RawQuery.empty() || !parsed->Fragment.empty()) {
    return Error("the instance URL must not contain a query or fragment");
  }
  if (parsed->Scheme == "http" && !PrivateHost(parsed->Hostname())) {
    return Error(
        fmt::format("{} uses plain http, which is accepted only for localhost or a Tailscale machine name "
                    "(*.ts.net); use https",
                    parsed->Host));
  }
  return parsed->Scheme + "://" + parsed->Host + std::string(TrimRight(parsed->EscapedPath(), "/"));
}

}  // namespace qv::bridges::acp
