// env_writer FILE KEY...: sets each key in the .env file, one rewrite at a time.

#include <span>
#include <string>
#include <vector>

#include "os/stdio.h"
#include "platform/envfile/envfile.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = qv::os::StartProgram(argc, argv);
  if (args.empty()) return 2;
  for (const std::string& key : std::span(args).subspan(1)) {
    if (!qv::envfile::Write(args.front(), {{key, "1"}})) return 1;
  }
  return 0;
}
