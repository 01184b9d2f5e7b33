/*
 * Stands in for a window system by keeping all state in memory. Calls from the application change
 * a HeadlessWindow or are noted in the Record, which the accessors return as copies. Calls that
 * act as the user or a page go the other way, to the attached host, mostly as tasks through Post.
 * Run works through those tasks on one thread; with no loop running, Post calls them directly. For
 * that reason locks are released before foreign code is called, as it may come straight back into
 * this class.
 */
#include "desktop/frame/headless.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "desktop/frame/log.h"
#include "platform/httpx/client.h"

namespace qv::frame {

void VisitOnce(const std::string& address) {
  const CancelScope visit = Context::Background().WithTimeout(std::chrono::seconds(30));
  httpx::Client client(std::chrono::seconds(30));
  client.Redirects = httpx::NoRedirects;
  // The request goes straight to the address, whatever proxy is configured. The call blocks its
  // caller for up to 30 seconds.
  client.UseProxy = false;
  const auto answer = client.Do(visit, httpx::Get(address));
  if (!answer)
    Warn(kTarget,
         fmt::format("[Shell] The window could not load the dashboard: {}", answer.error().Message()));
}

namespace {

// The window keeps a plain pointer to its host and a reference to its body, so both must outlive
// it. The state sits behind a lock, and the getters return copies.
class HeadlessWindow : public Window {
 public:
  // The first page is only stored as the address; `open_page_` is called by Navigate alone.
  HeadlessWindow(const WindowConfig& config, BodyHost* host, Body& body, PageOpener open_page)
      : label_(config.Label), host_(host), body_(body), open_page_(std::move(open_page)) {
    auto state = state_.Lock();
    state->Address = BundleAddress(config.Page);
    state->Visible = config.Visible;
  }

  const std::string& Label() const override { return label_; }
  std::string Address() const override { return state_.Lock()->Address; }
  bool Visible() const override { return state_.Lock()->Visible; }
  bool Minimized() const override { return state_.Lock()->Minimized; }
  bool Focused() const override { return state_.Lock()->Focused; }
  bool Destroyed() const { return state_.Lock()->Destroyed; }

  Status Show() override {
    return Change([](State& state) { state.Visible = true; });
  }
  Status Hide() override {
    return Change([](State& state) {
      state.Visible = false;
      state.Focused = false;
    });
  }
  Status Unminimize() override {
    return Change([](State& state) { state.Minimized = false; });
  }
  Status Focus() override {
    return Change([](State& state) { state.Focused = true; });
  }
  // A test minimises a window as the user would.
  Status Minimize() {
    return Change([](State& state) { state.Minimized = true; });
  }

  // Change has released the state by the time `open_page_` runs, so a slow visit does not block
  // the getters. If opening fails, the new address stays.
  Status Navigate(std::string address) override {
    TRY(Change([&](State& state) { state.Address = address; }));
    return open_page_(address);
  }

  Status Destroy() override {
    // A second Destroy fails in Change, so kDestroyed is posted at most once for a window.
    TRY(Change([](State& state) {
      state.Destroyed = true;
      state.Visible = false;
    }));
    if (host_ != nullptr) {
      // The task shares ownership of the window, which keeps it alive until the host has seen the
      // event.
      auto self = shared_from_this_();
      body_.Post([host = host_, self] {
        WindowEvent event{.Type = WindowEvent::Kind::kDestroyed, .Target = self};
        host->WindowEvent(event);
      });
    }
    return {};
  }

  // Whoever makes the window must set this right after make_shared; otherwise the target of its
  // kDestroyed event would be null.
  std::weak_ptr<Window> Self;

 private:
  struct State {
    std::string Address;
    bool Visible = true;
    bool Minimized = false;
    bool Focused = false;
    bool Destroyed = false;
  };

  std::shared_ptr<Window> shared_from_this_() const { return Self.lock(); }

  // All changes after construction pass through here, so a destroyed window refuses each of them.
  // `change` runs under the lock and must not call the window's own methods.
  Status Change(const std::function<void(State&)>& change) {
    auto state = state_.Lock();
    if (state->Destroyed) return Errorf("the window {} is closed", label_);
    change(*state);
    return {};
  }

  std::string label_;
  BodyHost* host_;
  Body& body_;
  PageOpener open_page_;
  Guarded<State> state_;
};

}  // namespace

std::shared_ptr<Window> MakeBlankWindow(const WindowConfig& config, BodyHost* host, Body& body,
                                        PageOpener open_page) {
  auto window = std::make_shared<HeadlessWindow>(config, host, body, std::move(open_page));
  window->Self = window;
  return window;
}

// Mutex guards the other fields. Thread has a meaning only while Running is true.
struct Headless::Loop {
  std::mutex Mutex;
  std::condition_variable Wake;
  std::deque<std::function<void()>> Tasks;
  bool Running = false;
  bool Quit = false;
  std::thread::id Thread;
};

// Open holds the dialogs that still wait for an answer, while Shown keeps every dialog for good.
struct Headless::Record {
  struct OpenDialog {
    MessageDialog Dialog;
    DialogAnswer Answer;
  };
  std::vector<OpenDialog> Open;
  std::vector<MessageDialog> Shown;
  std::vector<Notification> Notifications;
  std::optional<std::string> NotificationFailure;
  std::optional<std::string> OpenFailure;
  std::vector<std::string> Opened;
  std::vector<PageEvent> Events;
  std::vector<std::shared_ptr<Window>> Windows;
};

Headless::Headless() : loop_(std::make_unique<Loop>()), record_(std::make_unique<Guarded<Record>>()) {}

// Defined here because the unique_ptr members need the complete Loop and Record to delete them.
Headless::~Headless() = default;

// Until this is called `host_` is null: windows opened before then report no events, and the
// simulated user actions do nothing or fail.
void Headless::Attach(BodyHost& host, const AppConfig& /*config*/) { host_ = &host; }

void Headless::Run(const std::function<void()>& ready) {
  {
    const std::scoped_lock lock(loop_->Mutex);
    // Running is set before `ready`, so that work posted from it is queued and not run at once.
    // Quit is cleared before it too, so a Quit called inside `ready` still counts.
    loop_->Running = true;
    loop_->Quit = false;
    loop_->Thread = std::this_thread::get_id();
  }
  ready();
  std::unique_lock lock(loop_->Mutex);
  while (true) {
    loop_->Wake.wait(lock, [&] { return loop_->Quit || !loop_->Tasks.empty(); });
    if (loop_->Tasks.empty() && loop_->Quit) break;
    std::function<void()> task = std::move(loop_->Tasks.front());
    loop_->Tasks.pop_front();
    // The task runs unlocked because it may call Post or Quit, which take the same mutex.
    lock.unlock();
    task();
    lock.lock();
    // A Quit from within a task ends the loop right after that task. Tasks still queued are
    // dropped below without being run.
    if (loop_->Quit) break;
  }
  loop_->Running = false;
  loop_->Tasks.clear();
}

void Headless::Quit() {
  const std::scoped_lock lock(loop_->Mutex);
  loop_->Quit = true;
  loop_->Wake.notify_all();
}

void Headless::Post(std::function<void()> task) {
  {
    const std::scoped_lock lock(loop_->Mutex);
    if (loop_->Running) {
      loop_->Tasks.push_back(std::move(task));
      loop_->Wake.notify_all();
      return;
    }
  }
  // The lock's scope has ended here, so the task may itself post more work.
  task();
}

bool Headless::OnLoop() const {
  const std::scoped_lock lock(loop_->Mutex);
  // Without a running loop every thread counts as the loop's thread, in line with Post running
  // work on its caller.
  return !loop_->Running || loop_->Thread == std::this_thread::get_id();
}

Result<std::shared_ptr<Window>> Headless::OpenWindow(const WindowConfig& config) {
  // Nothing shows the page, but its server sees the visit.
  auto window = std::make_shared<HeadlessWindow>(config, host_, *this, [](const std::string& address) {
    VisitOnce(address);
    return Status{};
  });
  window->Self = window;
  // A window that starts hidden does not get the focus. Focus cannot fail here, since nothing has
  // had a chance to destroy the new window.
  if (config.Focused && config.Visible) window->Focus().Ignore();
  record_->Lock()->Windows.push_back(window);
  return std::shared_ptr<Window>(window);
}

Result<std::shared_ptr<TrayIcon>> Headless::CreateTray(TrayConfig config) {
  return std::make_shared<TrayIcon>(std::move(config));
}

void Headless::ShowDialog(MessageDialog dialog, DialogAnswer answer) {
  auto record = record_->Lock();
  // The copy for Shown must be taken before the dialog is moved into Open.
  record->Shown.push_back(dialog);
  record->Open.push_back({.Dialog = std::move(dialog), .Answer = std::move(answer)});
}

Status Headless::Notify(const Notification& notification) {
  auto record = record_->Lock();
  // A notification that is made to fail is not recorded, so Notifications lists only those that
  // succeeded.
  if (record->NotificationFailure) return qv::Error(*record->NotificationFailure);
  record->Notifications.push_back(notification);
  return {};
}

Status Headless::OpenAddress(std::string_view address) {
  const auto record = record_->Lock();
  if (record->OpenFailure) return qv::Error(*record->OpenFailure);
  record->Opened.emplace_back(address);
  return {};
}

void Headless::DeliverEvent(const Window& window, std::string_view event, std::string_view payload) {
  record_->Lock()->Events.push_back(
      {.Window = window.Label(), .Event = std::string(event), .Payload = std::string(payload)});
}

Result<std::string> Headless::Invoke(std::string_view window, std::string_view page, std::string_view command,
                                     std::string_view args_json, std::chrono::milliseconds limit) {
  if (host_ == nullptr) return qv::Error("the headless body drives no application");
  // The callback shares the promise, so an answer that comes after the time limit still has
  // somewhere to go.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> answer = promise->get_future();
  // The host is called on the calling thread. From the loop's own thread, the wait below would
  // hold up any answer that needs the loop.
  host_->PageCall(std::string(window), std::string(page), std::string(command), std::string(args_json),
                  [promise](Result<std::string> result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(limit) != std::future_status::ready)
    return Errorf("command {} gave no answer in {} ms", command, limit.count());
  return answer.get();
}

void Headless::ClickMenu(std::string_view id) {
  if (host_ == nullptr) return;
  // The id is copied because the task may run after the caller's text is gone.
  Post([host = host_, id = std::string(id)] { host->MenuEvent(id); });
}

void Headless::RequestClose(std::string_view label) {
  std::shared_ptr<Window> target;
  // Destroyed windows stay in the list, so they are skipped; if several live ones share the label,
  // the newest is taken. The casts hold because only OpenWindow adds to the list.
  for (const auto& window : CreatedWindows())
    if (window->Label() == label && !static_cast<HeadlessWindow&>(*window).Destroyed()) target = window;
  if (target == nullptr || host_ == nullptr) return;
  Post([host = host_, target] {
    WindowEvent event{.Type = WindowEvent::Kind::kCloseRequested, .Target = target};
    host->WindowEvent(event);
  });
}

Status Headless::Minimize(std::string_view label) {
  for (const auto& window : CreatedWindows())
    if (window->Label() == label && !static_cast<HeadlessWindow&>(*window).Destroyed())
      return static_cast<HeadlessWindow&>(*window).Minimize();
  return Errorf("no window {}", label);
}

void Headless::OpenFromPage(std::string_view window, std::string_view address) {
  if (host_ == nullptr) return;
  Post([host = host_, window = std::string(window), address = std::string(address)] {
    host->NewWindow(window, address);
  });
}

void Headless::EndSession() {
  // This calls the host directly on the calling thread, without waiting for the loop.
  if (host_ != nullptr) host_->ExitRequested(0);
}

std::vector<MessageDialog> Headless::OpenDialogs() const {
  std::vector<MessageDialog> dialogs;
  const auto record = record_->Lock();
  for (const auto& open : record->Open) dialogs.push_back(open.Dialog);
  return dialogs;
}

std::vector<MessageDialog> Headless::ShownDialogs() const { return record_->Lock()->Shown; }

Status Headless::Answer(bool confirmed) {
  DialogAnswer answer;
  {
    auto record = record_->Lock();
    if (record->Open.empty()) return qv::Error("no dialog is open");
    // The callback is taken out and the record released before Post, which may run it at once; it
    // can then show another dialog, which needs the record again.
    answer = std::move(record->Open.front().Answer);
    record->Open.erase(record->Open.begin());
  }
  Post([answer = std::move(answer), confirmed] {
    // A dialog may have been shown with an empty callback; answering it only removes it from Open.
    if (answer) answer(confirmed);
  });
  return {};
}

std::vector<Notification> Headless::Notifications() const { return record_->Lock()->Notifications; }
std::vector<std::string> Headless::OpenedAddresses() const { return record_->Lock()->Opened; }
std::vector<Headless::PageEvent> Headless::PageEvents() const { return record_->Lock()->Events; }
std::vector<std::shared_ptr<Window>> Headless::CreatedWindows() const { return record_->Lock()->Windows; }

void Headless::FailNotifications(std::string reason) {
  record_->Lock()->NotificationFailure = std::move(reason);
}

// Passing nullopt lets addresses open again.
void Headless::FailOpens(std::optional<std::string> reason) {
  record_->Lock()->OpenFailure = std::move(reason);
}

std::unique_ptr<Body> MakeHeadlessBody() { return std::make_unique<Headless>(); }

}  // namespace qv::frame
