#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

// The window frame as the shell sees it: managed state, window events, notifications, the tray icon's
// tooltip, the main window and its navigation, run-time grants and restart. This body runs without a
// window: it records what it is asked and delivers events to in-process listeners.
namespace qv::frame {

struct Notification {
  std::string Title;
  std::string Body;
};

using EventListener = std::function<void(std::string_view payload)>;

class App {
 public:
  // `resource_dir` is the folder of the application's files: the executable's.
  explicit App(std::string resource_dir);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& ResourceDir() const { return resource_dir_; }

  // Managed state: one shared object a type, registered before the set-up hook runs.
  template <class T>
  void Manage(std::shared_ptr<T> state) {
    states_.Lock()->insert_or_assign(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
  }
  // Null when the type is not registered.
  template <class T>
  std::shared_ptr<T> State() const {
    const auto states = states_.Lock();
    const auto found = states->find(std::type_index(typeid(T)));
    return found == states->end() ? nullptr : std::static_pointer_cast<T>(found->second);
  }

  // Sends a window event to every web view and in-process listener. Fails on a name that the frame's rules
  // refuse (letters, digits, "-", "/", ":" and "_").
  Status Emit(std::string_view event, std::string_view payload);
  void Listen(std::string event, EventListener listener);
  // Every event sent so far, in order, as (name, payload).
  std::vector<std::pair<std::string, std::string>> Events() const;

  void Notify(Notification notification);
  std::vector<Notification> Notifications() const;

  // The tooltip of the tray icon "main"; nothing until set.
  void SetTrayTooltip(std::string text);
  std::optional<std::string> TrayTooltip() const;

  // Loads the address in the main window. Without a window the page is fetched once, redirects not
  // followed, so that the server sees the visit.
  void Navigate(std::string url);
  std::vector<std::string> Navigations() const;

  // Lets pages of `origin` ("http://127.0.0.1:3300/*") call the window's commands.
  void AddGrant(std::string origin);
  bool IsGranted(std::string_view origin) const;

  // Asks the application to start again; the main loop does it once it runs.
  void RequestRestart();
  bool RestartRequested() const;

 private:
  struct Record {
    std::vector<std::pair<std::string, std::string>> Events;
    std::multimap<std::string, EventListener, std::less<>> Listeners;
    std::vector<Notification> Notifications;
    std::optional<std::string> Tooltip;
    std::vector<std::string> Navigations;
    std::vector<std::string> Grants{"http://127.0.0.1:3200/*", "http://localhost:3200/*"};
    bool Restart = false;
  };

  std::string resource_dir_;
  Guarded<std::map<std::type_index, std::shared_ptr<void>>> states_;
  Guarded<Record> record_;
};

}  // namespace qv::frame
