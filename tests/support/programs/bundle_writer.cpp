// Links: vault
// bundle_writer BUNDLE: stores secrets in the file store at BUNDLE, one at a time, and after each prints
// "stored <pid> <ref>" once the store has acknowledged it. A test kills it part way.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/env.h"
#include "os/stdio.h"
#include "vault/file_store.h"
#include "vault/keyring.h"

namespace qv {
namespace {

Status WriteSecrets(const std::string& bundle) {
  vault::FileStore store(bundle, vault::NewKeyring("key"));
  const Context ctx = Context::Background();
  for (int i = 0; i < 10'000; ++i) {
    const std::string ref = fmt::format("global/K{}_{}", os::Getpid(), i);
    TRY(store.Put(ctx, {.Ref = ref, .Value = "value of " + ref}));
    TRY(os::Stdout().Write(fmt::format("stored {} {}\n", os::Getpid(), ref)));
  }
  return {};
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  if (args.size() != 1) return 2;
  return qv::WriteSecrets(args.front()) ? 0 : 1;
}
