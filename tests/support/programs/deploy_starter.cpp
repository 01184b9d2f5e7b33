// Links: context vault_testing
// deploy_starter LOG_DIR DIR COMMAND [REF=VALUE]...: starts COMMAND in DIR as the detached deploy of a
// repository named "app", with its log in LOG_DIR and each VALUE a secret known as REF, prints the id of the
// process that it started and exits at once: 0 when the command started, 1 with the error when it did not.

#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "context/deploy/deploy.h"
#include "os/fs.h"
#include "os/stdio.h"
#include "vault/testing.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  if (args.size() < 3) {
    std::cerr << "usage: deploy_starter LOG_DIR DIR COMMAND [REF=VALUE]...\n";
    return 2;
  }
  qv::test::ScopedSecrets secrets;
  for (const std::string& secret : std::span(args).subspan(3)) {
    const auto [ref, value, found] = qv::Cut(secret, "=");
    if (!found) {
      std::cerr << "a secret is given as REF=VALUE\n";
      return 2;
    }
    secrets.Add(ref, value);
  }
  const qv::deploy::Target target{
      .Name = "app", .Cmd = args[2], .Dir = args[1], .DirExists = qv::os::IsDir(args[1])};
  const qv::Result<qv::deploy::Started> started = qv::deploy::RunDetached(args[0], target);
  if (!started) {
    std::cerr << started.error().Message() << "\n";
    return 1;
  }
  std::cout << started->PID << "\n";
  return 0;
}
