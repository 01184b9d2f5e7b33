#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/thread_group.h"

namespace qv::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

// One key=value of a record: a text, a number, a flag, an Error, a duration, a time or a list of texts.
struct Attr {
  template <class T>
    requires fmt::is_formattable<T>::value && (!requires { typename T::rep; })
  Attr(std::string_view key, const T& value) : Key(key), Value(fmt::format("{}", value)) {}
  Attr(std::string_view key, Duration value);
  Attr(std::string_view key, Time value);
  Attr(std::string_view key, const std::vector<std::string>& values);

  std::string_view Key;
  std::string Value;
};

using Attrs = std::initializer_list<Attr>;

// Takes each record as one whole line. A logger and its copies make one call at a time.
using Sink = std::function<void(std::string_view line)>;

// Writes one line a record: time, level, msg, then the attributes. Cheap to copy, safe on any thread.
//
//   log.Warn("push failed", {{"task", key}, {"err", pushed.error()}});
class Logger {
 public:
  // Drops every record.
  Logger() = default;
  explicit Logger(Sink sink, Level least = Level::kInfo);

  // A logger that puts `attrs` before those of each record.
  Logger With(Attrs attrs) const;

  void Debug(std::string_view message, Attrs attrs = {}) const { Log(Level::kDebug, message, attrs); }
  void Info(std::string_view message, Attrs attrs = {}) const { Log(Level::kInfo, message, attrs); }
  void Warn(std::string_view message, Attrs attrs = {}) const { Log(Level::kWarn, message, attrs); }
  void Error(std::string_view message, Attrs attrs = {}) const { Log(Level::kError, message, attrs); }
  void Log(Level level, std::string_view message, Attrs attrs = {}) const;

 private:
  std::shared_ptr<Guarded<Sink>> sink_;
  Level least_ = Level::kInfo;
  std::string own_attrs_;
};

// The process's logger, for code that is handed none. It drops every record until one is set.
Logger Default();
void SetDefault(Logger logger);

// Runs `work` and logs a crash in it at ERROR, under the label `what`, instead of passing it on.
void RunGuarded(const Logger& log, std::string_view what, const std::function<void()>& work);

// Starts `work` as a background task of `owner`, under the same guard.
void Go(ThreadGroup& owner, Logger log, std::string what, std::move_only_function<void()> work);

}  // namespace qv::logging
