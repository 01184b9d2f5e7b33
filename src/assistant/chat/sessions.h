#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json.h"

// The Ask conversations and the agent turns running in them. Both live in this process's memory only: a
// session idle for 2 hours is dropped, and all are lost when the worker stops.
namespace qv::chat {

// Takes one event of a turn's stream.
using EmitFn = std::function<void(json::Object event)>;

class Sessions {
 public:
  explicit Sessions(Clock& clock = Clock::System()) : clock_(clock) {}

  // The session's id and the agent program's session that it resumes. An unknown id is adopted as it is; an
  // empty one gets a new id of 16 characters. Drops the sessions idle for more than 2 hours first.
  struct Looked {
    std::string ID;
    std::string CLISession;
  };
  Looked Get(std::string_view id);

  // Remembers the agent program's session, when both are given and the session exists.
  void RememberCLISession(std::string_view id, std::string_view cli_session);
  // The agent program's session, which may be empty; nothing when the session does not exist.
  std::optional<std::string> CLISessionFor(std::string_view id);
  // Forgets the session, and says whether there was one.
  bool Cancel(std::string_view id);

  // Lets EmitToSession reach a running turn until the returned detach is called; a later registration
  // for the same id wins. After the detach returns, no event arrives through it.
  std::function<void()> RegisterEmitter(std::string_view id, EmitFn emit);
  // Whether a running turn took the event.
  bool EmitToSession(std::string_view id, json::Object event);

 private:
  struct Record {
    Time Touched;
    std::string CLISession;
  };
  struct Emitter {
    std::mutex Mutex;
    EmitFn Emit;
    bool Closed = false;
  };

  Clock& clock_;
  Guarded<std::map<std::string, Record, std::less<>>> records_;
  Guarded<std::map<std::string, std::shared_ptr<Emitter>, std::less<>>> emitters_;
};

// The worker's sessions.
Sessions& ProcessSessions();

}  // namespace qv::chat
