#include "platform/httpx/event_reader.h"

#include <span>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace qv::httpx {

// The line reader takes a failure for the end, so that it hands over the unfinished line first.
EventReader::EventReader(Reader& body, size_t max_event)
    : max_event_(max_event),
      lines_(
          [this, &body](std::span<char> buffer) -> Result<size_t> {
            if (!read_status_) return 0;
            const Result<size_t> count = body.Read(buffer);
            if (!count) read_status_ = count.error();
            return count.value_or(0);
          },
          max_event) {}

Result<std::optional<ServerEvent>> EventReader::Next() {
  ServerEvent event;
  bool has_data = false;
  while (const std::optional<std::string_view> raw = TRY(lines_.Next())) {
    const std::string_view line = TrimRight(*raw, "\r");
    if (line.empty()) {
      if (has_data) break;
      event.Name.clear();
      continue;
    }
    const auto [field, spaced_value, found] = Cut(line, ":");
    const std::string_view value = TrimPrefix(spaced_value, " ");
    if (field == "event") {
      event.Name = value;
    } else if (field == "id") {
      last_id_ = value;
    } else if (field == "data") {
      if (std::exchange(has_data, true)) event.Data += '\n';
      event.Data += value;
      if (event.Data.size() > max_event_) return Errorf("{} ({} bytes)", kErrBodyTooLarge, max_event_);
    }
  }
  if (has_data) {
    event.ID = last_id_;
    return std::optional(std::move(event));
  }
  TRY(read_status_);
  return std::nullopt;
}

}  // namespace qv::httpx
