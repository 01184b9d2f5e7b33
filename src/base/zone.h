#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace qv {

// A time zone from the database compiled into the program, so every machine agrees on its rules.
class Zone {
 public:
  // A reading of the zone's wall clock.
  using Local = std::chrono::local_seconds;

  // UTC.
  Zone();

  // By IANA name, in its exact case. Fails with "unknown time zone <name>".
  static Result<Zone> Load(std::string_view name);

  const std::string& Name() const;

  // East of UTC, at `time`.
  std::chrono::seconds Offset(Time time) const;
  // What the zone is called at `time`: "CET", "CEST", or "+04" where it has no letters.
  std::string Abbreviation(Time time) const;

  Local ToLocal(Time time) const;

  // A reading that daylight saving skips moves forward by the gap; one that it repeats means the first time.
  Time FromLocal(Local local) const;

 private:
  struct Rules;

  explicit Zone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}

  std::shared_ptr<const Rules> rules_;
};

}  // namespace qv
