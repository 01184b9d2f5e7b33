/*
 * Downloads the Antigravity program from a release service and puts it in BinDir. InstallAgy reads
 * a small JSON manifest, holds a pinned version against it, fetches the archive that it names,
 * checks the digest over the complete bytes and only then unpacks. Each step hands its error back
 * through TRY, so a failure keeps the later steps from running.
 */
#include <string>

#include "backends/cliinstall/methods.h"
#include "base/collections.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/archive/gzip.h"
#include "platform/archive/reader.h"
#include "platform/httpx/client.h"

namespace qv::cliinstall {
namespace {

constexpr Duration kFetchTimeout = 60s;
constexpr size_t kMaxManifestBytes = size_t{1} << 20;
constexpr size_t kMaxArchiveBytes = size_t{1} << 30;
constexpr size_t kQuotedDigits = 16;
constexpr os::Mode kProgramMode = 0755;

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA512;

  static void Fields(auto& self, auto&& field) {
    field("version", self.Version);
    field("url", self.URL);
    field("sha512", self.SHA512);
  }
};

std::string AgyPlatform() { return fmt::format("{}_amd64", os::kName); }

std::string AgyInstalledName() { return fmt::format("agy{}", os::kExeSuffix); }

Result<std::string> Fetch(const Context& ctx, std::string_view what, std::string_view url, size_t limit) {
  httpx::Stream response = TRY(httpx::Client(kFetchTimeout).Open(ctx, httpx::Get(url)));
  if (response.Status >= 400) return Errorf("{} fetch failed: HTTP {}", what, response.Status);
  return httpx::ReadBody(response, limit);
}

Result<Manifest> FetchManifest(const Context& ctx, std::string_view releases) {
  const std::string url = fmt::format("{}/manifests/{}.json", releases, AgyPlatform());
  const auto manifest = json::Decode<Manifest>(TRY(Fetch(ctx, "manifest", url, kMaxManifestBytes)));
  // A blank version passes here, as it matters only when one is pinned: then it cannot match, and
  // InstallAgy refuses.
  if (!manifest || IsBlank(manifest->URL) || IsBlank(manifest->SHA512)) {
    return Error("could not parse the Antigravity release manifest");
  }
  // The digest is put in lower case because VerifyDigest compares the two texts exactly, while a
  // manifest may give it in capitals.
  return Manifest{.Version = std::string(Trim(manifest->Version)),
                  .URL = std::string(Trim(manifest->URL)),
                  .SHA512 = TrimLower(manifest->SHA512)};
}

Status VerifyDigest(std::string_view bytes, std::string_view expected) {
  const std::string actual = crypto::Sha512Hex(bytes);
  if (actual == expected) return {};
  return Errorf("Antigravity CLI checksum mismatch — refusing to install (expected {}…, got {}…)",
                Cap(expected, kQuotedDigits), Cap(actual, kQuotedDigits));
}

// The program appears under its name only when it is whole.
Status PlaceProgram(const archive::Source& content) {
  // The temporary file lies in the same directory as the final name, so the rename need not cross
  // file systems. Unpack has made that directory by now.
  const std::string incoming = path::Join(BinDir(), ".agy.incoming");
  os::File file = TRY(os::File::Create(incoming, kProgramMode));
  TRY(archive::Copy(content, archive::ToFile(file)));
  TRY(file.Close());
  // The process's umask may have taken permission bits from the mode given at creation.
  TRY(os::Chmod(incoming, kProgramMode));
  return os::Rename(incoming, path::Join(BinDir(), AgyInstalledName()));
}

Status Unpack(std::string_view tar_gz) {
  TRY(os::MkdirAll(BinDir()));
  archive::Reader tar = TRY(archive::Reader::OpenTar(archive::Gunzip(archive::FromBytes(tar_gz))));
  while (const auto entry = TRY(tar.Next())) {
    // The name must match in full and the entry must be a regular file: "sub/antigravity" is
    // passed over, and so is a symbolic link called "antigravity".
    if (entry->Type == os::FileType::kRegular && IsOneOf(entry->Name, {"antigravity", "antigravity.exe"})) {
      return PlaceProgram(tar.Content());
    }
  }
  return Error("archive member 'antigravity' not found");
}

}  // namespace

Status InstallAgy(const Context& ctx, std::string_view releases, std::string_view version) {
  const Manifest manifest = TRY(FetchManifest(ctx, releases));
  if (!version.empty() && version != manifest.Version) {
    return Errorf(
        "AGY_VERSION={} is pinned but the release channel serves {}. "
        "Test the new release, then update AGY_VERSION.",
        version, manifest.Version);
  }
  Log().Info("Antigravity CLI release channel", {{"version", manifest.Version}});

  // The archive is kept whole in memory, up to 1 GiB, because the digest covers all its bytes and
  // nothing may be unpacked before it matches.
  const std::string tar_gz = TRY(Fetch(ctx, "archive", manifest.URL, kMaxArchiveBytes));
  TRY(VerifyDigest(tar_gz, manifest.SHA512));
  return Unpack(tar_gz);
}

}  // namespace qv::cliinstall
