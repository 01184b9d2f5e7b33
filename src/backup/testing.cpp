/*
 * Builds archives for tests in the current format through WriteArchive, and in the tar.gz format
 * by hand. Every failure becomes an exception, so a test never goes on with a half-made archive.
 */
#include "backup/testing.h"

#include <stdexcept>

#include "backup/format.h"
#include "base/crypto.h"
#include "os/fs.h"
#include "platform/archive/gzip.h"
#include "platform/archive/writer.h"

namespace qv::backup {
namespace {

template <class T>
T Must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().Message());
  return std::move(*result);
}
void Must(const Status& status) {
  if (!status) throw std::runtime_error(status.error().Message());
}

}  // namespace

std::string WriteTestArchive(std::string_view path, std::string_view passphrase,
                             const std::vector<Member>& members, int64_t iterations) {
  const std::string salt = crypto::RandomBytes(kSaltSize);
  const std::string key = Must(DeriveKey(Context::Background(), passphrase, salt, iterations));
  Manifest manifest = NewManifest(salt, key);
  // NewManifest enters the default count. The key was derived with this one, so a reader would
  // derive a different key if the manifest kept the default.
  manifest.Encryption.Iterations = iterations;
  manifest.PassphraseProtected = !passphrase.empty();
  Must(WriteArchive(path, key, members, manifest));
  return std::string(path);
}

std::string WriteLegacyArchive(std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& members) {
  std::string bytes;
  {
    archive::GzipWriter gzip(archive::ToString(bytes));
    archive::Writer tar(archive::Format::kTar, gzip.Input());
    for (const auto& [name, content] : members) Must(tar.Add({.Name = name, .Perm = 0644}, content));
    // The tar is closed first because its closing bytes still pass through gzip; only then is the
    // string complete.
    Must(tar.Close());
    Must(gzip.Close());
  }
  Must(os::WriteFile(path, bytes));
  return std::string(path);
}

}  // namespace qv::backup
