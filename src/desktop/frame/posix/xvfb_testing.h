#pragma once

#include <memory>
#include <string>

#include "os/process.h"

namespace qv::frame::test {

// Whether a server accepts connections on the Unix-domain socket at `socket_path`.
bool SocketAccepts(const std::string& socket_path);

// A private X server for a test, on the first free display number, logging into `folder`.
class Xvfb {
 public:
  explicit Xvfb(const std::string& folder);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool Running() const { return child_ != nullptr; }
  const std::string& Display() const { return display_; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string display_;
  std::string problem_;
  std::unique_ptr<os::LoggedChild> child_;
};

// The X server that the windows of this test program share, started on first use. GTK opens its display once
// in a process and ends the process when that display's server goes away, so no test may stop the server
// that an earlier test opened: one serves them all and lives as long as the program.
const Xvfb& ProgramDisplay();

// The folder that stands for the home and runtime folders of this test program, beside its X server's log.
// GLib reads both once in a process, so every test of a program that runs GTK names the same one.
const std::string& ProgramHome();

}  // namespace qv::frame::test
