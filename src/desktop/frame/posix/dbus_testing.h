#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "os/process.h"

namespace qv::frame::test {

// A private session bus for a test: a message bus daemon listening on a socket in `folder`, stopped by
// its process id when the object goes.
class SessionBus {
 public:
  explicit SessionBus(const std::string& folder);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Running() const { return child_ != nullptr; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string address_;
  std::string problem_;
  std::unique_ptr<os::LoggedChild> child_;
};

// A stand-in for the desktop's notification server on `address`: it owns org.freedesktop.Notifications,
// answers Notify with a new id and keeps what it was sent.
class NotificationServer {
 public:
  struct Shown {
    std::string Application;
    std::string Summary;
    std::string Body;
  };

  explicit NotificationServer(const std::string& address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Whether it owns the name; Problem says why not.
  bool Serving() const;
  std::string Problem() const;
  // The notifications shown so far, waiting up to `limit` for the `count`th.
  std::vector<Shown> WaitFor(size_t count, std::chrono::seconds limit = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::frame::test
