#pragma once

#include <string>
#include <utility>

#include "base/result.h"
#include "os/file.h"
#include "os/stdio.h"

// What the two bodies of ReadInputLine share.
namespace qv::os {

inline Result<std::string> FinishInputLine(std::string line) {
  if (line.empty()) return Error(kErrEndOfInput);
  line.erase(line.find_last_not_of("\r\n") + 1);
  return line;
}

// A byte at a time, so that what follows the line stays in the stream.
inline Result<std::string> ReadOneLine(File& input) {
  std::string line;
  char byte = 0;
  while (byte != '\n' && TRY(input.Read({&byte, 1})) == 1) line += byte;
  return FinishInputLine(std::move(line));
}

}  // namespace qv::os
