#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "desktop/frame/acl.h"
#include "desktop/frame/body.h"
#include "desktop/frame/config.h"
#include "desktop/frame/dialog.h"
#include "desktop/frame/instance.h"
#include "desktop/frame/invoke.h"
#include "desktop/frame/menu.h"
#include "desktop/frame/window.h"

// The application frame: managed state, windows with their pages and grants, window and run events, the
// tray, dialogs, notifications, the system's handler of addresses, exit and restart. A Builder makes the
// App; App::Run drives its body's event loop until the application ends.
namespace qv::frame {

class App;

// Whether the frame's rules allow `name` as an event's: letters, digits, "-", "/", ":" and "_".
bool IsEventName(std::string_view name);

// An in-process listener of window events: `payload` is the event's JSON text.
using EventListener = std::function<void(std::string_view payload)>;

struct RunEvent {
  enum class Kind {
    kReady,          // The event loop runs and the setup hook has returned.
    kExitRequested,  // Somebody asked the application to end; PreventExit keeps it running.
    kExit,           // The event loop is about to end; nothing can stop it now.
  };

  Kind Type = Kind::kReady;
  int Code = 0;
  bool Restart = false;  // The request is a restart's.
  bool PreventExit = false;
};

using RunEventHandler = std::function<void(App& app, RunEvent& event)>;
using SetupHook = std::function<Status(App& app)>;
using MenuEventHandler = std::function<void(App& app, std::string_view id)>;

// The frame's optional services. Script calls of a service that is off are refused.
struct Services {
  bool Shell = false;
  bool Dialog = false;
  bool Notification = false;
  bool Process = false;
};

class App {
 public:
  // A headless application without windows or grants, for tools and tests: `resource_dir` is the
  // folder of the application's files.
  explicit App(std::string resource_dir);
  App(AppConfig config, std::string resource_dir, std::unique_ptr<Body> body);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& Config() const { return config_; }
  const std::string& ResourceDir() const { return resource_dir_; }
  Body& Platform() { return *body_; }
  const Services& Enabled() const { return services_; }

  // Managed state: one shared object a type. Registering a type twice is a fault that ends the process.
  template <class T>
  void Manage(std::shared_ptr<T> state) {
    ManageAny(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
  }
  // Null when the type is not registered.
  template <class T>
  std::shared_ptr<T> State() const {
    return std::static_pointer_cast<T>(StateAny(std::type_index(typeid(T))));
  }

  // Runs the event loop until the application ends and gives the exit code: the setup hook runs first,
  // on the loop (its failure ends the process with a fatal message), then `on_event` hears kReady, each
  // exit request and the final kExit.
  int Run(RunEventHandler on_event);

  // Asks the application to end with `code`; the run-event handler may hold the request back.
  void Exit(int code);
  // Asks it to start again: after the run-event handler has seen the request, Run returns 0 and
  // RestartRequested holds. The caller then ends what it runs beside the application and calls StartAgain.
  void RequestRestart();
  bool RestartRequested() const;
  // Gives up the single-instance lock and runs the executable anew, with the same arguments, in place of
  // this process (os::ReplaceProcess), so that whoever started it follows the new start. Returns only when
  // that fails.
  Status StartAgain();

  // Windows. A window built here gets `on_new_window` as its answer to pages that open windows.
  Result<std::shared_ptr<Window>> OpenWindow(const WindowConfig& config, NewWindowHandler on_new_window);
  std::shared_ptr<Window> GetWindow(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> Windows() const;
  void OnWindowEvent(WindowEventHandler handler);
  // Loads `address` in the window "main". Without such a window, the page is fetched once, redirects not
  // followed, so that the server sees the visit.
  void Navigate(std::string address);

  // Sends an event to every page that listens to it and to every in-process listener; EmitTo only to the
  // pages of one window. `payload` is JSON text. Fails on a name that the frame's rules refuse (letters,
  // digits, "-", "/", ":" and "_").
  Status Emit(std::string_view event, std::string_view payload);
  Status EmitTo(std::string_view window, std::string_view event, std::string_view payload);
  void Listen(std::string event, EventListener listener);

  // The application's own permissions and the grants that pages are checked against.
  Acl& Permissions() { return acl_; }
  Status AddGrant(Grant grant) { return acl_.AddGrant(std::move(grant)); }
  void SetDispatcher(Dispatcher dispatcher);
  // Checks and runs one call as the body hands it over; exposed for the bodies and for tests.
  void Call(std::string window, std::string page, std::string command, std::string args_json,
            Responder respond);

  Result<std::shared_ptr<TrayIcon>> CreateTray(TrayConfig config);
  std::shared_ptr<TrayIcon> Tray(std::string_view id) const;
  void OnMenuEvent(MenuEventHandler handler);
  // The tooltip of the tray icon "main"; kept until the icon exists.
  void SetTrayTooltip(std::string text);
  std::optional<std::string> TrayTooltip() const;

  void ShowDialog(MessageDialog dialog, DialogAnswer answer);
  // Shows a desktop notification; one that cannot be shown is dropped with a log line.
  void Notify(Notification notification);
  // Opens an address or a folder with the system's handler, started apart; failing to start is the error.
  Status OpenAddress(std::string_view address);

  // Runs `task` on the event-loop thread.
  void Post(std::function<void()> task);
  // Hides every window.
  void HideAll();

  // What a headless application was asked, in order; empty with another body.
  std::vector<std::pair<std::string, std::string>> Events() const;
  std::vector<Notification> Notifications() const;
  std::vector<std::string> Navigations() const;

 private:
  friend class Builder;
  class Host;
  struct Shared;

  void ManageAny(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> StateAny(std::type_index type) const;
  std::string NextFrameWindowLabel();
  void Forget(std::string_view label);
  void Deliver(RunEvent& event);
  Status Send(std::optional<std::string> only, std::string_view event, std::string_view payload);
  void FrameCommand(const Invocation& call);
  int64_t AddPageListener(std::string window, std::string event);
  void RemovePageListener(std::string_view window, int64_t id);
  void SecondStarted(const SecondStart& start);

  AppConfig config_;
  std::string resource_dir_;
  std::unique_ptr<Body> body_;
  Services services_;
  Acl acl_;
  std::unique_ptr<InstanceLock> instance_;
  std::vector<std::string> args_;
  SetupHook setup_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Host> host_;
};

class Builder {
 public:
  explicit Builder(AppConfig config);

  // The file log in `folder` (FileLogSink), GLib's warnings included under the target "glib".
  Builder& FileLog(std::string folder);
  // Single-instance start for the state whose run folder is `run_dir`, with the lock where PlaceInstance
  // puts it: a later start hands over and Build fails with kErrHandedOver there; here `on_second` hears it,
  // on the event-loop thread.
  Builder& SingleInstance(std::string run_dir,
                          std::function<void(App& app, const SecondStart& start)> on_second);
  Builder& Enable(Services services);
  template <class T>
  Builder& Manage(std::shared_ptr<T> state) {
    states_.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
    return *this;
  }
  Builder& Permissions(std::vector<Permission> permissions);
  Builder& Grants(std::vector<Grant> grants);
  Builder& Commands(Dispatcher dispatcher);
  Builder& OnWindowEvent(WindowEventHandler handler);
  Builder& Setup(SetupHook hook);
  // The program's arguments, handed over by a later start and passed on by a restart.
  Builder& Args(std::vector<std::string> args);
  // Defaults: ChooseBody() and the executable's folder.
  Builder& WithBody(std::unique_ptr<Body> body);
  Builder& ResourceDir(std::string folder);

  // Fails on a duplicate permission or grant, a grant of an unknown permission, or a single-instance
  // lock that cannot be had; kErrHandedOver when another instance took this start over.
  Result<std::unique_ptr<App>> Build();

 private:
  AppConfig config_;
  std::optional<std::string> log_folder_;
  std::optional<std::string> run_dir_;
  std::function<void(App&, const SecondStart&)> on_second_;
  Services services_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<Permission> permissions_;
  std::vector<Grant> grants_;
  Dispatcher dispatcher_;
  WindowEventHandler on_window_;
  SetupHook setup_;
  std::vector<std::string> args_;
  std::unique_ptr<Body> body_;
  std::optional<std::string> resource_dir_;
};

}  // namespace qv::frame
