#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/usage.h"
#include "os/file.h"

namespace qv::os {

// The first call of every main(). Ignores broken pipes, makes the standard streams binary and a Windows
// console UTF-8, and returns the arguments after the program's name in UTF-8. On Linux it also lets the
// program serve as the guard of a child that ends with it (see Command::EndsWithParent): run as one, it
// guards and never returns.
std::vector<std::string> StartProgram(int argc, char** argv);

// The standard streams: binary, unbuffered and open for the life of the process.
File& Stdin();
File& Stdout();
File& Stderr();

bool IsTerminal(const File& file);

// Writes the answer to the stream that it names and gives its exit code.
inline int Answer(const UsageAnswer& answer) {
  (answer.OnStderr ? Stderr() : Stdout()).Write(answer.Text).Ignore();
  return answer.Code;
}

// Points the process's standard output at standard error and gives a file for where standard output led, so
// that nothing but its holder can write there. Call it before anything uses Stdout(), once.
Result<File*> DivertStdout();

inline constexpr ErrorKind kErrEndOfInput{"EOF"};

enum class Echo { kOn, kOff };

// Reads one line of standard input and nothing beyond it, without its trailing CR and LF; kErrEndOfInput
// when the input ends before any text. `echo` matters only on a terminal; switched off, it hides the line
// feed too.
Result<std::string> ReadInputLine(Echo echo = Echo::kOn);

}  // namespace qv::os
