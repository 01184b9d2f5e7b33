#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "desktop/frame/log.h"

namespace qv::desktop::test {

// Collects the shell's log records while it lives.
class ShellLogCapture {
 public:
  ShellLogCapture();
  ShellLogCapture(const ShellLogCapture&) = delete;
  ShellLogCapture& operator=(const ShellLogCapture&) = delete;
  ~ShellLogCapture();

  std::vector<frame::LogRecord> Records() const { return records_->Copy(); }
  // The messages, one a line.
  std::string Text() const;
  bool Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }
  // How many messages hold the text.
  size_t Count(std::string_view text) const;

 private:
  std::shared_ptr<Guarded<std::vector<frame::LogRecord>>> records_ =
      std::make_shared<Guarded<std::vector<frame::LogRecord>>>();
};

}  // namespace qv::desktop::test
