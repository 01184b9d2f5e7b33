#include "base/zone.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>

#include <absl/time/internal/cctz/include/cctz/zone_info_source.h>
#include <absl/time/time.h>

#include "base/embedded.h"
#include "base/time.h"

namespace qv {

std::span<const EmbeddedFile> ZoneFiles();

namespace {

using absl::time_internal::cctz::ZoneInfoSource;

const EmbeddedFile* FindZoneFile(std::string_view name) {
  const std::span<const EmbeddedFile> files = ZoneFiles();
  const auto file = std::ranges::find(files, name, &EmbeddedFile::Name);
  return file == files.end() ? nullptr : &*file;
}

class EmbeddedSource final : public ZoneInfoSource {
 public:
  explicit EmbeddedSource(std::string_view data) : rest_(data) {}

  size_t Read(void* out, size_t size) override {
    const size_t copied = rest_.copy(static_cast<char*>(out), size);
    rest_.remove_prefix(copied);
    return copied;
  }

  int Skip(size_t size) override {
    rest_.remove_prefix(std::min(size, rest_.size()));
    return 0;
  }

 private:
  std::string_view rest_;
};

std::unique_ptr<ZoneInfoSource> OpenZone(
    const std::string& name, const std::function<std::unique_ptr<ZoneInfoSource>(const std::string&)>&) {
  const EmbeddedFile* file = FindZoneFile(name);
  return file ? std::make_unique<EmbeddedSource>(file->Content) : nullptr;
}

// Abseil's default reads the machine's files, which Windows has not. The hook is assigned, not defined
// anew: it is no weak symbol there, and the linker may keep either definition.
void UseEmbeddedZones() {
  static std::once_flag once;
  std::call_once(once, [] { absl::time_internal::cctz_extension::zone_info_source_factory = OpenZone; });
}

constexpr absl::CivilSecond kEpoch(1970);

}  // namespace

struct Zone::Rules {
  std::string Name;
  absl::TimeZone Table;
};

Zone::Zone() : Zone(std::make_shared<const Rules>(Rules{"UTC", absl::UTCTimeZone()})) {}

Result<Zone> Zone::Load(std::string_view name) {
  UseEmbeddedZones();
  Rules rules{.Name = std::string(name)};
  if (!FindZoneFile(name) || !absl::LoadTimeZone(rules.Name, &rules.Table)) {
    return Errorf("unknown time zone {}", name);
  }
  return Zone(std::make_shared<const Rules>(std::move(rules)));
}

const std::string& Zone::Name() const { return rules_->Name; }

std::chrono::seconds Zone::Offset(Time time) const {
  return std::chrono::seconds(rules_->Table.At(absl::FromUnixSeconds(UnixSeconds(time))).offset);
}

std::string Zone::Abbreviation(Time time) const {
  return rules_->Table.At(absl::FromUnixSeconds(UnixSeconds(time))).zone_abbr;
}

Zone::Local Zone::ToLocal(Time time) const {
  return Local(std::chrono::seconds(UnixSeconds(time)) + Offset(time));
}

Time Zone::FromLocal(Local local) const {
  return FromUnixSeconds(
      absl::ToUnixSeconds(rules_->Table.At(kEpoch + local.time_since_epoch().count()).pre));
}

}  // namespace qv
