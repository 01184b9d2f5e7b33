#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "os/line_reader.h"
#include "platform/httpx/body.h"

namespace qv::httpx {

struct ServerEvent {
  std::string Name;  // Empty when the event names none.
  std::string Data;  // Its data lines, joined by line feeds.
  std::string ID;    // The last id that the stream has given so far.

  bool operator==(const ServerEvent&) const = default;
};

// Reads a stream of server-sent events. Comments and events without data are passed over.
//
//   httpx::EventReader events(stream);
//   while (auto event = TRY(events.Next())) Use(*event);
class EventReader {
 public:
  // `body` must outlive the reader. An event of more than `max_event` bytes is an error.
  explicit EventReader(Reader& body, size_t max_event = kMaxResponseBytes);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Nothing at the end. An event that the end or a failure cuts short is still delivered, before the failure.
  Result<std::optional<ServerEvent>> Next();

 private:
  size_t max_event_;
  Status read_status_;
  os::LineReader lines_;
  std::string last_id_;
};

}  // namespace qv::httpx
