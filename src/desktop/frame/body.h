#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/frame/config.h"
#include "desktop/frame/dialog.h"
#include "desktop/frame/menu.h"
#include "desktop/frame/window.h"

// What a platform gives the frame: an event loop, windows with web views, tray icons, dialogs,
// notifications and the system's handler of addresses. The App drives one Body; the bodies are headless
// (records what it is asked), GTK with WebKit on Linux and the Windows one without a web view.
namespace qv::frame {

struct Notification {
  std::string Title;
  std::string Body;
};

// What a body reports to the application that drives it. Called on the event-loop thread, except
// PageCall, which may come from any thread.
class BodyHost {
 public:
  virtual ~BodyHost() = default;

  // A page called `command`: `window` is the calling window's label and `page` the calling top
  // document's address, both as the body knows them, never as the page says.
  virtual void PageCall(std::string window, std::string page, std::string command, std::string args_json,
                        std::function<void(Result<std::string>)> respond) = 0;
  virtual void WindowEvent(WindowEvent& event) = 0;
  virtual void MenuEvent(std::string_view id) = 0;
  // A page asked for a new window; the answer decides whether the body opens it.
  virtual NewWindowAnswer NewWindow(std::string_view window, std::string_view address) = 0;
  // The close button of the last window, the end of the session or a signal asked the program to end.
  virtual void ExitRequested(int code) = 0;
};

class Body {
 public:
  virtual ~Body() = default;

  // "headless", "gtk" or "windows".
  virtual std::string_view Name() const = 0;
  virtual void Attach(BodyHost& host, const AppConfig& config) = 0;

  // Runs the event loop on the calling thread: `ready` first, then until Quit.
  virtual void Run(const std::function<void()>& ready) = 0;
  virtual void Quit() = 0;
  // Runs `task` on the event-loop thread, soon; safe on any thread.
  virtual void Post(std::function<void()> task) = 0;
  // Whether the calling thread runs the event loop.
  virtual bool OnLoop() const = 0;

  virtual Result<std::shared_ptr<Window>> OpenWindow(const WindowConfig& config) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> CreateTray(TrayConfig config) = 0;
  virtual void ShowDialog(MessageDialog dialog, DialogAnswer answer) = 0;
  virtual Status Notify(const Notification& notification) = 0;
  // Opens an address or a folder with the system's handler.
  virtual Status OpenAddress(std::string_view address) = 0;
  // Sends an event to the pages of one window: `payload` is JSON text.
  virtual void DeliverEvent(const Window& window, std::string_view event, std::string_view payload) = 0;
};

std::unique_ptr<Body> MakeHeadlessBody();

// The body for this machine: on Linux the GTK one when DISPLAY or WAYLAND_DISPLAY is set and GTK opens
// it, else the headless one; the Windows one on Windows.
std::unique_ptr<Body> ChooseBody();

// Shows an error that ends the start where the user sees it, besides the log and standard error, in an error
// box, and waits until it is closed: on Linux whenever a display opens, on Windows when standard error leads
// nowhere, as when the program was started from the desktop or at logon. Otherwise it does nothing.
void ShowFatalError(std::string_view title, std::string_view message);

}  // namespace qv::frame
