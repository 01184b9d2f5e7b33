/*
 * Answers one scan request from standard input on standard output, with faults told on standard
 * error. Exit code 1 means a failed scan or write, and 2 a wrong call.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/stdio.h"
#include "scanner/scan.h"

int main(int argc, char** argv) {
  using namespace qv;
  const std::vector<std::string> args = os::StartProgram(argc, argv);
  // Without arguments this is empty, which leads to the usage text.
  const std::string command = args.empty() ? "" : args.front();

  if (command == "--version") return os::Stdout().Write("quorvantelisk-sessions 0.1.0\n") ? 0 : 1;
  if (command != "scan") {
    os::Stderr().Write("usage: quorvantelisk-sessions scan < request.json\n").Ignore();
    return 2;
  }
  const Status served = scanner::ServeScan(Context::Background(), os::Stdin(), os::Stdout());
  if (served) return 0;
  os::Stderr().Write(fmt::format("[Sessions] scan failed: {}\n", served.error())).Ignore();
  return 1;
}
