#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "platform/logging/logger.h"

namespace qv::test {

// Collects what is logged at any level through Logger(), and through the default logger while this lives.
class LogCapture {
 public:
  LogCapture() { logging::SetDefault(logger_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { logging::SetDefault(previous_); }

  const logging::Logger& Logger() const { return logger_; }

  std::string Text() const { return text_->Copy(); }
  bool Contains(std::string_view text) const { return text_->Lock()->contains(text); }

 private:
  std::shared_ptr<Guarded<std::string>> text_ = std::make_shared<Guarded<std::string>>();
  logging::Logger logger_{[text = text_](std::string_view line) { text->Lock()->append(line); },
                          logging::Level::kDebug};
  logging::Logger previous_ = logging::Default();
};

}  // namespace qv::test
