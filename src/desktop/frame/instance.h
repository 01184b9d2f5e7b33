#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

// Single-instance start, per user: a lock on "<name>.lock" in a folder and, beside it, the channel through
// which a later start hands its command line and working folder to the running one (a Unix-domain socket
// "<name>.sock"; on Windows a named pipe of the user's).
namespace qv::frame {

// Another instance runs and took the hand-over; this process should end with code 0.
inline constexpr ErrorKind kErrHandedOver{"another instance is running and was told of this start"};

struct SecondStart {
  std::vector<std::string> Args;
  std::string Folder;
};

using SecondStartHandler = std::function<void(const SecondStart& start)>;

struct InstancePlace {
  std::string Folder;
  std::string Name;
  // Where earlier builds kept the lock of the same state, when that is elsewhere: the run folder. Empty when
  // there is no such place.
  std::string EarlierFolder;
  std::string EarlierName;
};

// Where the instance of the state whose run folder is `run_dir` keeps its lock: in the folder `name` of the
// user's runtime folder (os::UserRuntimeDir), named after the run folder, so that a run folder that cannot
// be made does not end the start before the program can say why, and each state keeps an instance of its
// own; in the run folder itself, named `name`, on a system without a runtime folder or where the socket's
// path would be too long. Earlier builds kept it in the run folder alone.
InstancePlace PlaceInstance(std::string_view run_dir, std::string_view name);

class InstanceLock {
 public:
  // Takes the lock and listens for later starts, calling `on_start` on a thread of its own for each. When
  // another process holds the lock, hands `start` over to it and fails with kErrHandedOver; when the lock
  // is held but nobody answers, fails with that reason.
  static Result<std::unique_ptr<InstanceLock>> Acquire(std::string run_dir, std::string name,
                                                       const SecondStart& start, SecondStartHandler on_start);
  // The same at `place`. An instance of an earlier build that holds the lock at the earlier place is handed
  // over to in the same way, so that an upgrade never runs beside it on the same state; otherwise that lock
  // is held and listened at too, its folder made where it can be, so that an earlier build started later
  // hands over to this one.
  static Result<std::unique_ptr<InstanceLock>> Acquire(const InstancePlace& place, const SecondStart& start,
                                                       SecondStartHandler on_start);

  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Stops listening and gives the lock up, so that a new process can take it. Idempotent.
  void Release();

  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::frame
