#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "desktop/frame/body.h"

// The body without a window system. It keeps what it is asked (windows, pages' events, dialogs,
// notifications, opened addresses) and lets a test act as the user and as a page would. Without a running
// event loop, posted work runs at once on the posting thread.
namespace qv::frame {

// Fetches `address` once, redirects not followed, so that its server sees the visit of a window that
// cannot show it. A failure is logged.
void VisitOnce(const std::string& address);

// A window that shows nothing: it keeps its address and state, hands a page that it is pointed at to
// `open_page`, and reports its end to `host` on `body`'s loop.
using PageOpener = std::function<Status(const std::string& address)>;
std::shared_ptr<Window> MakeBlankWindow(const WindowConfig& config, BodyHost* host, Body& body,
                                        PageOpener open_page);

class Headless : public Body {
 public:
  struct PageEvent {
    std::string Window;
    std::string Event;
    std::string Payload;
  };

  Headless();
  ~Headless() override;

  // As the top document at `page` in the window `window` would: calls `command` through the grants and
  // waits up to `limit` for the answer (the result's JSON text, or the error text).
  Result<std::string> Invoke(std::string_view window, std::string_view page, std::string_view command,
                             std::string_view args_json = "{}",
                             std::chrono::milliseconds limit = std::chrono::seconds(30));
  // As the user would: a click on a tray item, the close button of a window, the end of the session.
  void ClickMenu(std::string_view id);
  void RequestClose(std::string_view window);
  void EndSession();
  // As a page of `window` would ask for a new window at `address`.
  void OpenFromPage(std::string_view window, std::string_view address);
  // Minimises a window, as its title bar's button would.
  Status Minimize(std::string_view window);

  // The dialogs shown and not yet answered, oldest first; Answer answers the oldest and fails when none
  // is open.
  std::vector<MessageDialog> OpenDialogs() const;
  std::vector<MessageDialog> ShownDialogs() const;
  Status Answer(bool confirmed);

  std::vector<Notification> Notifications() const;
  std::vector<std::string> OpenedAddresses() const;
  std::vector<PageEvent> PageEvents() const;
  // Every window created so far, destroyed ones included.
  std::vector<std::shared_ptr<Window>> CreatedWindows() const;
  // When set, notifications fail with this text, as without a notification service.
  void FailNotifications(std::string reason);
  // While set, opening an address fails with this text, as without a program that opens addresses.
  void FailOpens(std::optional<std::string> reason);

  std::string_view Name() const override { return "headless"; }
  void Attach(BodyHost& host, const AppConfig& config) override;
  void Run(const std::function<void()>& ready) override;
  void Quit() override;
  void Post(std::function<void()> task) override;
  bool OnLoop() const override;
  Result<std::shared_ptr<Window>> OpenWindow(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> CreateTray(TrayConfig config) override;
  void ShowDialog(MessageDialog dialog, DialogAnswer answer) override;
  Status Notify(const Notification& notification) override;
  Status OpenAddress(std::string_view address) override;
  void DeliverEvent(const Window& window, std::string_view event, std::string_view payload) override;

 private:
  struct Loop;
  struct Record;

  BodyHost* host_ = nullptr;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Guarded<Record>> record_;
};

}  // namespace qv::frame
