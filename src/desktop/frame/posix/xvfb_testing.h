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

}  // namespace qv::frame::test
