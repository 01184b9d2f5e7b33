/*
 * Runs the frame on a Win32 message loop around one hidden window, which receives posted work,
 * clicks on the tray icon and the end of the session. Run makes the window on its caller's thread
 * and handles messages until Quit. Post queues a task and wakes the loop with a message, and
 * OnLoopWait builds on it to run work there and hand back the result. The tray icon is tied to the
 * window, so it is added after the window is made and removed before the window is destroyed.
 * While no loop runs, posted work runs at once on the caller's thread.
 */
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop/frame/headless.h"
#include "desktop/frame/log.h"
#include "desktop/frame/windows.h"
#include "os/open.h"
#include "os/windows/win32.h"

// The system's headers need <windows.h> first.
#include <commctrl.h>
#include <shellapi.h>

namespace qv::frame {
namespace {

// Numbers from WM_APP up are left to applications, so these do not clash with the system's own
// messages.
constexpr UINT kTaskMessage = WM_APP + 1;
constexpr UINT kQuitMessage = WM_APP + 2;
constexpr UINT kTrayMessage = WM_APP + 3;
constexpr UINT kTrayId = 1;
constexpr int kIconResource = 32512;

// Copies `text` into a fixed field of the shell's structures, cut to fit.
template <size_t N>
void CopyInto(wchar_t (&field)[N], std::string_view text) {
  // N counts the closing null as well: a field of 64 units takes at most 63 from the text.
  const std::wstring wide = os::ToWide(text);
  const size_t count = std::min(wide.size(), N - 1);
  wide.copy(field, count);
  field[count] = L'\0';
}

class WindowsBody : public Body {
 public:
  std::string_view Name() const override { return "windows"; }

  // The host is kept by pointer, so it must outlive the body's use of it.
  void Attach(BodyHost& host, const AppConfig& config) override {
    host_ = &host;
    product_ = config.ProductName;
  }

  void Run(const std::function<void()>& ready) override {
    // Set before running_, because OnLoop compares with it as soon as running_ is true.
    thread_ = std::this_thread::get_id();
    WNDCLASSW type{};
    type.lpfnWndProc = &WindowsBody::Procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuorvanteliskFrame";
    RegisterClassW(&type);
    // A top-level window that is never shown: message-only windows hear no end of the session.
    window_ = CreateWindowExW(0, type.lpszClassName, L"Quorvantelisk", 0, 0, 0, 0, 0, nullptr, nullptr,
                              type.hInstance, nullptr);
    if (window_ == nullptr) {
      // Without a desktop only a message-only window can be had; it hears everything but the session's end.
      window_ = CreateWindowExW(0, type.lpszClassName, L"Quorvantelisk", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                type.hInstance, nullptr);
    }
    if (window_ == nullptr)
      Error(kTarget, fmt::format("[Shell] The frame's window could not be made (error {})", GetLastError()));
    // Until this is set, Procedure finds no body and leaves messages, such as those sent while the
    // window is made, to the system's default handling.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // From here on Post queues, so work posted during ready() waits for the loop to take messages.
    running_ = true;
    ready();
    MSG message;
    // quit_ is checked before each wait, so a Quit made in ready() or in a task ends the loop at
    // once. GetMessageW gives 0 for the quit message and -1 on an error, and both end it too.
    while (!quit_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Cleared first, so that work posted from now on runs at its caller and is not queued for a
    // loop that has ended.
    running_ = false;
    RemoveTray();
    DestroyWindow(window_);
    window_ = nullptr;
  }

  void Quit() override {
    // The flag comes before the message, so a loop that the message wakes already sees it.
    // PostQuitMessage acts only on the thread that calls it, so the request goes through the
    // window to reach the loop's thread.
    quit_ = true;
    if (window_ != nullptr) PostMessageW(window_, kQuitMessage, 0, 0);
  }

  void Post(std::function<void()> task) override {
    {
      const std::scoped_lock lock(mutex_);
      if (running_ && window_ != nullptr) {
        tasks_.push_back(std::move(task));
        PostMessageW(window_, kTaskMessage, 0, 0);
        return;
      }
    }
    // The mutex is released by now, so a task that runs here may call Post itself.
    task();
  }

  // With no loop running, any thread counts as the right one; otherwise OnLoopWait would wait for
  // a loop that is not there.
  bool OnLoop() const override { return !running_ || std::this_thread::get_id() == thread_; }

  Result<std::shared_ptr<Window>> OpenWindow(const WindowConfig& config) override {
    // Without a web view, the page goes to the system's browser, where the user then sees it.
    return MakeBlankWindow(config, host_, *this,
                           [](const std::string& address) { return os::OpenWithDefaultHandler(address); });
  }

  Result<std::shared_ptr<TrayIcon>> CreateTray(TrayConfig config) override {
    auto tray = std::make_shared<TrayIcon>(std::move(config));
    Status added = OnLoopWait([&] { return AddTray(tray); });
    TRY(added);
    // Only the tip is sent on after a change: ShowMenu builds the menu anew at each click, so it
    // needs no update.
    tray->Observe([this, tray] { Post([this, tray] { UpdateTip(*tray); }); });
    return tray;
  }

  // While the loop runs, this returns before the dialog is shown, even when called on the loop's
  // thread; the answer is then given on that thread.
  void ShowDialog(MessageDialog dialog, DialogAnswer answer) override {
    Post([this, dialog = std::move(dialog), answer = std::move(answer)] {
      const bool confirmed = Ask(dialog);
      if (answer) answer(confirmed);
    });
  }

  Status Notify(const Notification& notification) override {
    return OnLoopWait([&]() -> Status {
      if (!tray_) return qv::Error("there is no notification-area icon to show the notification");
      NOTIFYICONDATAW data = IconData();
      data.uFlags = NIF_INFO;
      CopyInto(data.szInfoTitle, notification.Title);
      CopyInto(data.szInfo, notification.Body);
      data.dwInfoFlags = NIIF_INFO;
      if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return qv::Error("the notification could not be shown");
      return {};
    });
  }

  Status OpenAddress(std::string_view address) override { return os::OpenWithDefaultHandler(address); }

  // No page is shown, so none hears events.
  void DeliverEvent(const Window& /*window*/, std::string_view /*event*/,
                    std::string_view /*payload*/) override {}

 private:
  // On the loop's thread the work must run directly, since waiting there for a queued task would
  // block the one thread that can run it. Other threads wait for the result, which keeps what
  // `work` captures by reference alive.
  Status OnLoopWait(const std::function<Status()>& work) {
    if (OnLoop()) return work();
    std::promise<Status> done;
    Post([&] { done.set_value(work()); });
    return done.get_future().get();
  }

  // The shell knows an icon by its window and id together, so adding, changing and deleting all
  // start from the same pair.
  NOTIFYICONDATAW IconData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = kTrayId;
    return data;
  }

  Status AddTray(const std::shared_ptr<TrayIcon>& tray) {
    if (tray_) return qv::Error("the notification area holds one icon of this program");
    if (window_ == nullptr) return qv::Error("the tray needs the running event loop");
    const int size = GetSystemMetrics(SM_CXSMICON);
    // Null when the tray asks for no icon or the resource cannot be loaded; AddData then takes the
    // system's application icon.
    icon_ = tray->HasIcon()
                ? static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                                IMAGE_ICON, size, size, LR_DEFAULTCOLOR))
                : nullptr;
    if (icon_ == nullptr && tray->HasIcon())
      Warn(kTarget, "[Shell] The program's icon could not be read; the tray shows the system's");
    NOTIFYICONDATAW data = AddData(*tray);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return qv::Error("the notification-area icon could not be added");
    // Kept only once the shell has accepted the icon, so after a failed add CreateTray can be
    // tried again.
    tray_ = tray;
    return {};
  }

  // What adds the icon to the notification area, as `tray` stands now.
  NOTIFYICONDATAW AddData(const TrayIcon& tray) const {
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon_ != nullptr ? icon_ : LoadIconW(nullptr, IDI_APPLICATION);
    CopyInto(data.szTip, tray.Tooltip());
    return data;
  }

  // The taskbar was made anew, as when Explorer restarts, and has forgotten the icon: it is added again as
  // it stands now.
  void AddTrayAgain() {
    if (!tray_) return;
    NOTIFYICONDATAW data = AddData(*tray_);
    if (!Shell_NotifyIconW(NIM_ADD, &data))
      Warn(kTarget,
           "[Shell] The notification-area icon could not be added again after the taskbar restarted");
  }

  // Windows may end the process as soon as the end of the session has been answered, so the answer waits
  // until the exit that it asked for has run, while the loop goes on serving the exit's work.
  void EndSession() {
    if (host_ == nullptr) return;
    host_->ExitRequested(0);
    MSG message;
    // This loop runs inside a message that Run's loop, or a nested one, is still dispatching. It
    // may take the quit message itself, and the outer loop then ends because quit_ is set.
    while (!quit_ && GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void UpdateTip(const TrayIcon& tray) {
    // The update is posted, so the icon may be gone by the time it runs.
    if (!tray_) return;
    NOTIFYICONDATAW data = IconData();
    data.uFlags = NIF_TIP;
    CopyInto(data.szTip, tray.Tooltip());
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void RemoveTray() {
    if (!tray_) return;
    NOTIFYICONDATAW data = IconData();
    Shell_NotifyIconW(NIM_DELETE, &data);
    tray_.reset();
  }

  // Numbers run on through nested menus because all share `ids`: an item, a submenu with two items
  // and a last item get 1, then 2 and 3, then 4. Separators and submenus take none, and 0 stays
  // free to mean that nothing was chosen.
  HMENU BuildMenu(const std::vector<MenuEntry>& entries, std::map<UINT, std::string>& ids) {
    HMENU menu = CreatePopupMenu();
    for (const MenuEntry& entry : entries) {
      if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
        const UINT id = static_cast<UINT>(ids.size() + 1);
        ids[id] = (*item)->Id();
        UINT flags = MF_STRING;
        if (!(*item)->Enabled()) flags |= MF_GRAYED;
        if ((*item)->Checked()) flags |= MF_CHECKED;
        AppendMenuW(menu, flags, id, os::ToWide((*item)->Text()).c_str());
      } else if (std::holds_alternative<Separator>(entry)) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (const auto* sub = std::get_if<std::shared_ptr<Submenu>>(&entry)) {
        // Once attached, the inner menu belongs to the outer one, and the DestroyMenu call in
        // ShowMenu frees both.
        HMENU inner = BuildMenu((*sub)->Entries(), ids);
        AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(inner), os::ToWide((*sub)->Title()).c_str());
      }
    }
    return menu;
  }

  void ShowMenu() {
    if (!tray_) return;
    std::map<UINT, std::string> ids;
    HMENU menu = BuildMenu(tray_->Items().Entries, ids);
    POINT at;
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while the program's window is in front.
    SetForegroundWindow(window_);
    // TPM_RETURNCMD makes the call wait and return the chosen number. A dismissed menu gives 0,
    // which is not in `ids`, so no event is sent.
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                         at.x, at.y, 0, window_, nullptr));
    DestroyMenu(menu);
    if (const auto found = ids.find(chosen); found != ids.end() && host_ != nullptr)
      host_->MenuEvent(found->second);
  }

  bool Ask(const MessageDialog& dialog) {
    const std::wstring title = os::ToWide(dialog.Title);
    const std::wstring message = os::ToWide(dialog.Message);
    const std::wstring ok = os::ToWide(dialog.OkLabel);
    const std::wstring cancel = os::ToWide(dialog.CancelLabel.value_or(""));
    // Task dialogs come with version 6 of the common controls, which the program's manifest asks for.
    using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    // Looked up at run time and only once; where the function is not there, the message box below
    // is used.
    static const auto task_dialog = reinterpret_cast<TaskDialogFunction>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"comctl32.dll"), "TaskDialogIndirect")));
    if (task_dialog != nullptr) {
      TASKDIALOG_BUTTON buttons[2] = {{IDOK, ok.c_str()}, {IDCANCEL, cancel.c_str()}};
      TASKDIALOGCONFIG config{};
      config.cbSize = sizeof(config);
      config.hwndParent = nullptr;
      // A dialog with one button closes only by that button. With two, Escape or the close box
      // counts as cancel, so Ask returns false.
      config.dwFlags = dialog.CancelLabel ? TDF_ALLOW_DIALOG_CANCELLATION : 0;
      config.pszWindowTitle = title.c_str();
      config.pszContent = message.c_str();
      config.pszMainIcon = dialog.Kind == DialogKind::kError     ? TD_ERROR_ICON
                           : dialog.Kind == DialogKind::kWarning ? TD_WARNING_ICON
                                                                 : TD_INFORMATION_ICON;
      config.cButtons = dialog.CancelLabel ? 2 : 1;
      config.pButtons = buttons;
      config.nDefaultButton = IDOK;
      int pressed = 0;
      // A failed call falls through to the message box, which shows the system's button labels in
      // place of the dialog's own.
      if (SUCCEEDED(task_dialog(&config, &pressed, nullptr, nullptr))) return pressed == IDOK;
    }
    const UINT kind = dialog.Kind == DialogKind::kError     ? MB_ICONERROR
                      : dialog.Kind == DialogKind::kWarning ? MB_ICONWARNING
                                                            : MB_ICONINFORMATION;
    return MessageBoxW(nullptr, message.c_str(), title.c_str(),
                       kind | (dialog.CancelLabel ? MB_OKCANCEL : MB_OK)) == IDOK;
  }

  // The queue is taken whole under the lock and run outside it, so a task may post more, which
  // waits for a later message. After three quick posts the first message may run all three tasks,
  // and the other two find nothing to do.
  void RunTasks() {
    std::deque<std::function<void()>> tasks;
    {
      const std::scoped_lock lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsBody*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    // The number of this message is known only at run time, so it cannot be a case of the switch
    // below.
    static const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    if (message == taskbar_created && taskbar_created != 0) {
      self->AddTrayAgain();
      return 0;
    }
    switch (message) {
      case kTaskMessage:
        self->RunTasks();
        return 0;
      case kQuitMessage:
        PostQuitMessage(0);
        return 0;
      case kTrayMessage:
        if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_LBUTTONUP ||
            LOWORD(lparam) == WM_CONTEXTMENU)
          self->ShowMenu();
        return 0;
      // Only agrees: another program may still stop the end of the session, so the exit starts at
      // WM_ENDSESSION, and only when wparam says that the session does end.
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The end of the session is an ordinary request to end.
        if (wparam != FALSE) self->EndSession();
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  BodyHost* host_ = nullptr;
  std::string product_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  // Null while there is no icon, which is also how a second one is refused.
  std::shared_ptr<TrayIcon> tray_;
  std::thread::id thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  // Guards tasks_ and is never held while a task runs.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace

std::unique_ptr<Body> MakeWindowsBody() { return std::make_unique<WindowsBody>(); }

}  // namespace qv::frame
