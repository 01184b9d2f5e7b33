/*
 * Turns log calls into single text lines and hands them to a sink that a logger shares with its
 * copies. Attribute values become text when an Attr is built, and are quoted where needed when
 * With or Log renders them. Log filters by level, builds the line and then calls the sink under
 * its lock. The background helpers run work through RunGuarded, so that a crash ends up as such a
 * line.
 */
#include "platform/logging/logger.h"

#include <array>

#include "base/guarded.h"
#include "base/text.h"
#include "base/time.h"
#include "os/crash.h"

namespace qv::logging {
namespace {

// Indexed by the value of Level, so both must keep the same order.
constexpr std::array<std::string_view, 4> kLevelNames = {"DEBUG", "INFO", "WARN", "ERROR"};

std::string Rendered(std::string_view value) {
  // Two quotes and one extra byte for each backslash are the growth of a printable text; any more
  // means that something else was escaped.
  std::string quoted = Quoted(value);
  // A backslash alone needs no quotes, which keeps Windows paths readable.
  const bool printable = quoted.size() == value.size() + 2 + CountOf(value, "\\");
  if (value.empty() || !printable || value.find_first_of(" =") != std::string_view::npos) return quoted;
  return std::string(value);
}

std::string Rendered(Attrs attrs) {
  std::string text;
  for (const Attr& attr : attrs) text += fmt::format(" {}={}", attr.Key, Rendered(attr.Value));
  return text;
}

std::string LocalStamp(Time time) { return FormatRFC3339Milli(time, LocalOffset(time)); }

Snapshot<Logger>& DefaultLogger() {
  static Snapshot<Logger> logger;
  return logger;
}

}  // namespace

Attr::Attr(std::string_view key, Duration value) : Key(key), Value(FormatDuration(value)) {}

Attr::Attr(std::string_view key, Time value) : Key(key), Value(LocalStamp(value)) {}

Attr::Attr(std::string_view key, const std::vector<std::string>& values)
    : Key(key), Value(fmt::format("[{}]", Join(values, " "))) {}

Logger::Logger(Sink sink, Level least)
    : sink_(std::make_shared<Guarded<Sink>>(std::move(sink))), least_(least) {}

Logger Logger::With(Attrs attrs) const {
  Logger logger = *this;
  // Rendered once here, so later records just append the finished text.
  logger.own_attrs_ += Rendered(attrs);
  return logger;
}

void Logger::Log(Level level, std::string_view message, Attrs attrs) const {
  // A default-constructed logger has no sink, so this test must come before the lock is taken.
  if (!sink_ || level < least_) return;
  const std::string line =
      fmt::format("time={} level={} msg={}{}{}\n", LocalStamp(Clock::System().Now()),
                  kLevelNames[std::to_underlying(level)], Rendered(message), own_attrs_, Rendered(attrs));
  (*sink_->Lock())(line);
}

Logger Default() { return *DefaultLogger().Load(); }

void SetDefault(Logger logger) { DefaultLogger().Store(std::move(logger)); }

void RunGuarded(const Logger& log, std::string_view what, const std::function<void()>& work) {
  // The stack is logged as one quoted value, which keeps its line breaks from splitting the
  // record.
  if (const auto crash = os::CatchCrash(work)) {
    log.Error("background task crashed", {{"what", what}, {"panic", crash->What}, {"stack", crash->Stack}});
  }
}

void Go(ThreadGroup& owner, Logger log, std::string what, std::move_only_function<void()> work) {
  // The task may outlive the caller's arguments, so it owns them. std::function needs a callable
  // that can be copied, which `work` cannot be, hence the reference to it.
  owner.Spawn([log = std::move(log), what = std::move(what), work = std::move(work)]() mutable {
    RunGuarded(log, what, std::ref(work));
  });
}

}  // namespace qv::logging
