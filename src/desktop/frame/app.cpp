#include "desktop/frame/app.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/context.h"
#include "base/path.h"
#include "desktop/frame/headless.h"
#include "desktop/frame/log.h"
#include "os/env.h"
#include "os/open.h"
#include "os/process.h"
#include "os/signals.h"

namespace qv::frame {
namespace {}  // namespace

bool IsEventName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return ascii::IsAlnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

struct App::Shared {
  struct PageListener {
    int64_t Id = 0;
    std::string Window;
    std::string Event;
  };
  struct WindowEntry {
    std::shared_ptr<Window> Handle;
    NewWindowHandler OnNewWindow;
  };
  struct Data {
    std::map<std::type_index, std::shared_ptr<void>> States;
    std::vector<WindowEntry> Windows;
    std::vector<std::shared_ptr<TrayIcon>> Trays;
    std::vector<PageListener> PageListeners;
    int64_t NextListener = 1;
    int NextFrameWindow = 1;
    std::multimap<std::string, EventListener, std::less<>> Listeners;
    std::vector<WindowEventHandler> WindowHandlers;
    MenuEventHandler OnMenu;
    Dispatcher Commands;
    RunEventHandler OnRun;
    std::function<void(App&, const SecondStart&)> OnSecond;
    std::optional<std::string> Tooltip;
    // What a headless application was asked.
    std::vector<std::pair<std::string, std::string>> Events;
    std::vector<Notification> Notifications;
    std::vector<std::string> Navigations;
  };

  Guarded<Data> Data;
  std::atomic<bool> Running{false};
  std::atomic<bool> Restart{false};
  std::atomic<int> Code{0};
};

class App::Host : public BodyHost {
 public:
  explicit Host(App& app) : app_(app) {}

  void PageCall(std::string window, std::string page, std::string command, std::string args_json,
                std::function<void(Result<std::string>)> respond) override {
    app_.Call(std::move(window), std::move(page), std::move(command), std::move(args_json),
              std::move(respond));
  }

  void WindowEvent(frame::WindowEvent& event) override {
    std::vector<WindowEventHandler> handlers = app_.shared_->Data.Lock()->WindowHandlers;
    for (const WindowEventHandler& handler : handlers) handler(event);
    if (event.Type == frame::WindowEvent::Kind::kCloseRequested && !event.PreventClose && event.Target) {
      event.Target->Destroy().Ignore();
    }
    if (event.Type == frame::WindowEvent::Kind::kDestroyed && event.Target)
      app_.Forget(event.Target->Label());
  }

  void MenuEvent(std::string_view id) override {
    const MenuEventHandler handler = app_.shared_->Data.Lock()->OnMenu;
    if (handler) handler(app_, id);
  }

  NewWindowAnswer NewWindow(std::string_view window, std::string_view address) override {
    NewWindowHandler handler;
    {
      const auto data = app_.shared_->Data.Lock();
      for (const auto& entry : data->Windows)
        if (entry.Handle->Label() == window) handler = entry.OnNewWindow;
    }
    const NewWindowAnswer answer = handler ? handler(address) : NewWindowAnswer::kDefault;
    if (answer == NewWindowAnswer::kDeny) return answer;
    // The frame's own window: a label of its own, so that no grant reaches it.
    WindowConfig config{.Label = app_.NextFrameWindowLabel(), .Page = std::string(address), .Title = ""};
    config.Width = 1024;
    config.Height = 768;
    const auto opened = app_.OpenWindow(config, {});
    if (!opened)
      Warn(kTarget,
           fmt::format("[Shell] Cannot open a window for {}: {}", address, opened.error().Message()));
    return NewWindowAnswer::kDeny;  // The frame opened it itself.
  }

  void ExitRequested(int code) override { app_.Exit(code); }

 private:
  App& app_;
};

App::App(std::string resource_dir) : App(AppConfig{}, std::move(resource_dir), MakeHeadlessBody()) {}

App::App(AppConfig config, std::string resource_dir, std::unique_ptr<Body> body)
    : config_(std::move(config)),
      resource_dir_(std::move(resource_dir)),
      body_(std::move(body)),
      shared_(std::make_unique<Shared>()),
      host_(std::make_unique<Host>(*this)) {
  body_->Attach(*host_, config_);
}

App::~App() {
  if (instance_) instance_->Release();
}

void App::ManageAny(std::type_index type, std::shared_ptr<void> state) {
  auto data = shared_->Data.Lock();
  if (!data->States.emplace(type, std::move(state)).second) {
    std::fprintf(stderr, "fatal: the managed state %s is registered twice\n", type.name());
    std::abort();
  }
}

std::shared_ptr<void> App::StateAny(std::type_index type) const {
  const auto data = shared_->Data.Lock();
  const auto found = data->States.find(type);
  return found == data->States.end() ? nullptr : found->second;
}

std::string App::NextFrameWindowLabel() {
  auto data = shared_->Data.Lock();
  return fmt::format("frame-window-{}", data->NextFrameWindow++);
}

void App::Forget(std::string_view label) {
  auto data = shared_->Data.Lock();
  std::erase_if(data->Windows,
                [&](const Shared::WindowEntry& entry) { return entry.Handle->Label() == label; });
  std::erase_if(data->PageListeners,
                [&](const Shared::PageListener& listener) { return listener.Window == label; });
}

int App::Run(RunEventHandler on_event) {
  shared_->Data.Lock()->OnRun = std::move(on_event);
  auto signals = os::StopSignals::Watch([this](std::string_view name) {
    Info(kTarget, fmt::format("[Shell] Stopping on {}", name));
    Exit(0);
  });
  if (!signals)
    Warn(kTarget, fmt::format("[Shell] Cannot watch for stop signals: {}", signals.error().Message()));
  shared_->Running = true;
  body_->Run([this] {
    if (setup_) {
      const Status set_up = setup_(*this);
      if (!set_up) {
        Error(kTarget,
              fmt::format("[Shell] The application could not be set up: {}", set_up.error().Message()));
        std::fprintf(stderr, "fatal: the application could not be set up: %s\n",
                     set_up.error().Message().c_str());
        std::fflush(stderr);
        ShowFatalError(config_.ProductName,
                       fmt::format("The application could not be set up: {}", set_up.error().Message()));
        std::_Exit(1);
      }
    }
    RunEvent ready{.Type = RunEvent::Kind::kReady};
    Deliver(ready);
  });
  shared_->Running = false;
  RunEvent last{.Type = RunEvent::Kind::kExit, .Code = shared_->Code, .Restart = shared_->Restart};
  Deliver(last);
  return shared_->Restart ? 0 : shared_->Code.load();
}

void App::Deliver(RunEvent& event) {
  const RunEventHandler handler = shared_->Data.Lock()->OnRun;
  if (handler) handler(*this, event);
}

void App::Exit(int code) {
  Post([this, code] {
    RunEvent request{.Type = RunEvent::Kind::kExitRequested, .Code = code};
    Deliver(request);
    if (request.PreventExit) return;
    shared_->Code = code;
    body_->Quit();
  });
}

void App::RequestRestart() {
  shared_->Restart = true;
  // Without a running loop there is nothing to end and nothing to start again.
  if (!shared_->Running) return;
  Post([this] {
    RunEvent request{.Type = RunEvent::Kind::kExitRequested, .Code = 0, .Restart = true};
    Deliver(request);
    shared_->Code = 0;
    body_->Quit();
  });
}

bool App::RestartRequested() const { return shared_->Restart; }

Status App::StartAgain() {
  // The lock goes first, or the new start would hand over to this one.
  if (instance_) instance_->Release();
  std::vector<std::string> argv{TRY(os::Executable())};
  argv.insert(argv.end(), args_.begin(), args_.end());
  return os::ReplaceProcess(argv);
}

Result<std::shared_ptr<Window>> App::OpenWindow(const WindowConfig& config, NewWindowHandler on_new_window) {
  {
    const auto data = shared_->Data.Lock();
    for (const auto& entry : data->Windows)
      if (entry.Handle->Label() == config.Label)
        return Errorf("a window labelled {} already exists", config.Label);
  }
  std::shared_ptr<Window> window = TRY(body_->OpenWindow(config));
  shared_->Data.Lock()->Windows.push_back({.Handle = window, .OnNewWindow = std::move(on_new_window)});
  return window;
}

std::shared_ptr<Window> App::GetWindow(std::string_view label) const {
  const auto data = shared_->Data.Lock();
  for (const auto& entry : data->Windows)
    if (entry.Handle->Label() == label) return entry.Handle;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> App::Windows() const {
  const auto data = shared_->Data.Lock();
  std::vector<std::shared_ptr<Window>> windows;
  for (const auto& entry : data->Windows) windows.push_back(entry.Handle);
  return windows;
}

void App::OnWindowEvent(WindowEventHandler handler) {
  shared_->Data.Lock()->WindowHandlers.push_back(std::move(handler));
}

void App::Navigate(std::string address) {
  if (body_->Name() == "headless") shared_->Data.Lock()->Navigations.push_back(address);
  if (const auto main = GetWindow("main")) {
    const Status loaded = main->Navigate(address);
    if (!loaded)
      Warn(kTarget,
           fmt::format("[Shell] The window could not load the dashboard: {}", loaded.error().Message()));
    return;
  }
  VisitOnce(address);
}

Status App::Emit(std::string_view event, std::string_view payload) {
  return Send(std::nullopt, event, payload);
}

Status App::EmitTo(std::string_view window, std::string_view event, std::string_view payload) {
  return Send(std::string(window), event, payload);
}

Status App::Send(std::optional<std::string> only, std::string_view event, std::string_view payload) {
  if (!IsEventName(event)) return Errorf("invalid event name {}", event);
  std::vector<EventListener> listeners;
  std::vector<std::string> windows;
  {
    auto data = shared_->Data.Lock();
    if (body_->Name() == "headless") data->Events.emplace_back(event, payload);
    if (!only) {
      const auto [first, last] = data->Listeners.equal_range(event);
      for (auto it = first; it != last; ++it) listeners.push_back(it->second);
    }
    for (const auto& listener : data->PageListeners) {
      if (listener.Event != event || (only && listener.Window != *only)) continue;
      if (std::ranges::find(windows, listener.Window) == windows.end()) windows.push_back(listener.Window);
    }
  }
  // Delivered outside the lock, so that a listener may send events itself. A page listens for its
  // window: once the window shows a page that may not listen, the events stop reaching it.
  const std::string listen = fmt::format("{}event.listen", kFrameCommandPrefix);
  for (const std::string& label : windows) {
    const auto window = GetWindow(label);
    if (window && acl_.Check(label, window->Address(), listen)) body_->DeliverEvent(*window, event, payload);
  }
  for (const EventListener& listener : listeners) listener(payload);
  return {};
}

void App::Listen(std::string event, EventListener listener) {
  shared_->Data.Lock()->Listeners.emplace(std::move(event), std::move(listener));
}

void App::SetDispatcher(Dispatcher dispatcher) { shared_->Data.Lock()->Commands = std::move(dispatcher); }

void App::Call(std::string window, std::string page, std::string command, std::string args_json,
               Responder respond) {
  auto args = json::Parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
  if (!args || !args->IsObject()) {
    respond(Errorf("invalid args for command {}: the arguments are no JSON object", command));
    return;
  }
  if (Status allowed = acl_.Check(window, page, command); !allowed) {
    respond(allowed.error());
    return;
  }
  Invocation call(*this, command, std::move(window), std::move(page), std::move(*args), std::move(respond));
  if (command.starts_with(kFrameCommandPrefix)) {
    FrameCommand(call);
    return;
  }
  const Dispatcher commands = shared_->Data.Lock()->Commands;
  if (!commands || !commands(call)) call.Reject(fmt::format("command {} not found", command));
}

int64_t App::AddPageListener(std::string window, std::string event) {
  auto data = shared_->Data.Lock();
  const int64_t id = data->NextListener++;
  data->PageListeners.push_back({.Id = id, .Window = std::move(window), .Event = std::move(event)});
  return id;
}

void App::RemovePageListener(std::string_view window, int64_t id) {
  std::erase_if(shared_->Data.Lock()->PageListeners, [&](const Shared::PageListener& listener) {
    return listener.Window == window && listener.Id == id;
  });
}

Result<std::shared_ptr<TrayIcon>> App::CreateTray(TrayConfig config) {
  if (Tray(config.Id)) return Errorf("a tray icon {} already exists", config.Id);
  std::shared_ptr<TrayIcon> tray = TRY(body_->CreateTray(std::move(config)));
  shared_->Data.Lock()->Trays.push_back(tray);
  return tray;
}

std::shared_ptr<TrayIcon> App::Tray(std::string_view id) const {
  const auto data = shared_->Data.Lock();
  for (const auto& tray : data->Trays)
    if (tray->Id() == id) return tray;
  return nullptr;
}

void App::OnMenuEvent(MenuEventHandler handler) { shared_->Data.Lock()->OnMenu = std::move(handler); }

void App::SetTrayTooltip(std::string text) {
  shared_->Data.Lock()->Tooltip = text;
  if (const auto tray = Tray("main")) tray->SetTooltip(std::move(text));
}

std::optional<std::string> App::TrayTooltip() const {
  if (const auto tray = Tray("main")) return tray->Tooltip();
  return shared_->Data.Lock()->Tooltip;
}

void App::ShowDialog(MessageDialog dialog, DialogAnswer answer) {
  Post([this, dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    body_->ShowDialog(std::move(dialog), std::move(answer));
  });
}

void App::Notify(Notification notification) {
  if (body_->Name() == "headless") shared_->Data.Lock()->Notifications.push_back(notification);
  body_->Notify(notification).Ignore();
}

Status App::OpenAddress(std::string_view address) { return body_->OpenAddress(address); }

void App::Post(std::function<void()> task) { body_->Post(std::move(task)); }

void App::HideAll() {
  for (const auto& window : Windows()) window->Hide().Ignore();
}

std::vector<std::pair<std::string, std::string>> App::Events() const { return shared_->Data.Lock()->Events; }

std::vector<Notification> App::Notifications() const { return shared_->Data.Lock()->Notifications; }

std::vector<std::string> App::Navigations() const { return shared_->Data.Lock()->Navigations; }

void App::SecondStarted(const SecondStart& start) {
  Post([this, start] {
    const auto handler = shared_->Data.Lock()->OnSecond;
    if (handler) handler(*this, start);
  });
}

Builder::Builder(AppConfig config) : config_(std::move(config)) {}

Builder& Builder::FileLog(std::string folder) {
  log_folder_ = std::move(folder);
  return *this;
}

Builder& Builder::SingleInstance(std::string run_dir,
                                 std::function<void(App&, const SecondStart&)> on_second) {
  run_dir_ = std::move(run_dir);
  on_second_ = std::move(on_second);
  return *this;
}

Builder& Builder::Enable(Services services) {
  services_ = services;
  return *this;
}

Builder& Builder::Permissions(std::vector<Permission> permissions) {
  permissions_ = std::move(permissions);
  return *this;
}

Builder& Builder::Grants(std::vector<Grant> grants) {
  grants_ = std::move(grants);
  return *this;
}

Builder& Builder::Commands(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Builder& Builder::OnWindowEvent(WindowEventHandler handler) {
  on_window_ = std::move(handler);
  return *this;
}

Builder& Builder::Setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::Args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Builder& Builder::WithBody(std::unique_ptr<Body> body) {
  body_ = std::move(body);
  return *this;
}

Builder& Builder::ResourceDir(std::string folder) {
  resource_dir_ = std::move(folder);
  return *this;
}

Result<std::unique_ptr<App>> Builder::Build() {
  if (log_folder_) SetLogSink(FileLogSink(*log_folder_));
  std::string resource_dir;
  if (resource_dir_) {
    resource_dir = *resource_dir_;
  } else {
    const std::string executable = TRY(os::Executable());
    resource_dir = path::Dir(executable);
  }
  // The lock comes before any window: a second start must not flash one.
  std::unique_ptr<InstanceLock> lock;
  auto app_slot = std::make_shared<std::atomic<App*>>(nullptr);
  if (run_dir_) {
    std::string folder;
    if (auto working = os::Getwd()) folder = *working;
    const InstancePlace place =
        PlaceInstance(*run_dir_, config_.Identifier.empty() ? "quorvantelisk" : config_.Identifier);
    lock = TRY(
        InstanceLock::Acquire(place, {.Args = args_, .Folder = folder}, [app_slot](const SecondStart& start) {
          if (App* app = app_slot->load()) app->SecondStarted(start);
        }));
  }
  auto app = std::make_unique<App>(std::move(config_), std::move(resource_dir),
                                   body_ ? std::move(body_) : ChooseBody());
  app->services_ = services_;
  app->args_ = std::move(args_);
  app->setup_ = std::move(setup_);
  app->instance_ = std::move(lock);
  for (auto& [type, state] : states_) app->ManageAny(type, std::move(state));
  for (Permission& permission : permissions_) TRY(app->acl_.Define(std::move(permission)));
  for (Grant& grant : grants_) TRY(app->acl_.AddGrant(std::move(grant)));
  app->SetDispatcher(std::move(dispatcher_));
  if (on_window_) app->OnWindowEvent(std::move(on_window_));
  app->shared_->Data.Lock()->OnSecond = std::move(on_second_);
  app_slot->store(app.get());
  return app;
}

}  // namespace qv::frame
