/*
 * Shows the application's windows, tray, menus and dialogs with GTK and WebKit, and carries calls
 * between the pages and the host. A page's call travels as a DOM event to a script in a separate
 * world, from there as a script message to OnMessage, and on to the host; the answer returns
 * through Answer as another DOM event. GTK work belongs to one event-loop thread, and Post is how
 * other threads hand tasks to it. Attach comes first, then Run, and windows and trays are built on
 * that thread. The functions after the classes inspect and operate a GTK body from outside, route
 * GLib's log, and open the display once per process.
 */
#include "desktop/frame/gtk.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/path.h"
#include "base/time.h"
#include "base/url.h"
#include "desktop/frame/bundle.h"
#include "desktop/frame/log.h"
#include "desktop/frame/script.h"
#include "os/fs.h"
#include "os/open.h"

namespace qv::frame {
namespace {

// The script world of the frame's own: pages cannot reach its objects, and its view of the document's
// location is the document's.
constexpr const char* kWorld = "quorvantelisk-frame";
// The same name stands in the relay's messageHandlers call and in the detail of the
// script-message-received signal in Build; a change to one alone would leave the page's calls
// unheard.
constexpr const char* kHandler = "quorvantelisk";

// Runs in the page's own world: the global interface, which hands each call to the frame's world through
// a DOM event, and takes answers and events back the same way.
constexpr std::string_view kPageBridge = R"js(
document.addEventListener('quorvantelisk-answer', function (e) {
  var d = JSON.parse(e.detail);
  if (d.kind === 'answer') window.__QUORVANTELISK__.__answer(d.id, d.ok, d.value);
  else window.__QUORVANTELISK__.__event(d.event, d.payload);
});
)js";

// Runs in the frame's world: adds the document's address to each call of the top document.
constexpr std::string_view kFrameRelay = R"js((function () {
  if (window.top !== window) return;
  document.addEventListener('quorvantelisk-call', function (e) {
    if (typeof e.detail !== 'string') return;
    window.webkit.messageHandlers.quorvantelisk.postMessage(JSON.stringify({ page: String(location.href),
                                                                              call: e.detail }));
  });
})();)js";

// Whether two addresses share scheme, host and port.
bool SameOrigin(std::string_view first, std::string_view second) {
  // An address that does not parse shares its origin with nothing, not even itself. Hosts are
  // compared without regard to case, so EXAMPLE.org and example.org are one.
  const auto a = url::Parse(first);
  const auto b = url::Parse(second);
  return a && b && a->Scheme == b->Scheme && ascii::ToLower(a->Host) == ascii::ToLower(b->Host);
}

// The mark's images, for the window's icon list; empty when none can be read.
GList* ReadIcons(const std::vector<EmbeddedFile>& icons) {
  GList* list = nullptr;
  for (const EmbeddedFile& icon : icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.Content.data()),
                                              icon.Content.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixels = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf and goes at the end of this turn; the extra reference keeps the
    // image alive for the list.
    if (pixels != nullptr) list = g_list_append(list, g_object_ref(pixels));
    // When the write failed, the && above skipped the close, and GdkPixbuf warns about a loader
    // that is released without having been closed.
    if (!read) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  return list;
}

// Domain "Gtk" with message "no theme" becomes "Gtk: no theme"; without a domain the message
// stands alone. Levels below warning are dropped.
void RouteGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer /*data*/) {
  const std::string text =
      fmt::format("{}{}{}", domain ? domain : "", domain ? ": " : "", message ? message : "");
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    Error(kGlibTarget, text);
  } else if ((level & G_LOG_LEVEL_WARNING) != 0) {
    Warn(kGlibTarget, text);
  }
}

class GtkBody;

// One top-level GTK window with one web view. Widget and View are bare pointers that OnDestroy
// sets to null when GTK destroys the window, so code that uses them tests them first. The object
// itself may live longer, in the hands of whoever holds the shared pointer; it then reports itself
// closed.
class GtkFrameWindow : public Window {
 public:
  GtkFrameWindow(GtkBody& body, std::string label) : body_(body), label_(std::move(label)) {}
  GtkFrameWindow(const GtkFrameWindow&) = delete;
  GtkFrameWindow& operator=(const GtkFrameWindow&) = delete;
  // The application lets go of its windows once its loop has ended. Their widgets would stay, and a page
  // still running in one would call handlers that reach this window: they are let go of first.
  ~GtkFrameWindow() override {
    if (View != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(View), this);
      g_signal_handlers_disconnect_by_data(View, this);
    }
    if (Widget != nullptr) {
      // Disconnected before the widget is destroyed: otherwise the destroy signal would run
      // OnDestroy on an object that is already being taken apart.
      g_signal_handlers_disconnect_by_data(Widget, this);
      gtk_widget_destroy(Widget);
    }
  }

  const std::string& Label() const override { return label_; }
  std::string Address() const override;
  bool Visible() const override;
  bool Minimized() const override;
  bool Focused() const override;
  Status Show() override;
  Status Hide() override;
  Status Unminimize() override;
  Status Focus() override;
  Status Navigate(std::string address) override;
  Status Destroy() override;

  GtkWidget* Widget = nullptr;
  WebKitWebView* View = nullptr;
  std::weak_ptr<Window> Self;
  // How often a page is loaded again after its web process ended, within a span.
  static constexpr int kReloads = 3;
  static constexpr Duration kReloadSpan = std::chrono::minutes(1);
  // Whether the page may be loaded again after an end of its web process at `now`. On the event loop.
  bool MayReload(Instant now) {
    // With 3 reloads a minute, ends at 0, 10 and 20 s are each followed by a reload, and one at 30
    // s is the fourth in the span and is refused. An end at 75 s would be allowed again: those at
    // 0 and 10 s have dropped out, which leaves three.
    std::erase_if(ended_, [&](Instant then) { return now - then >= kReloadSpan; });
    ended_.push_back(now);
    return std::ssize(ended_) <= kReloads;
  }
  // The view's address as the event loop last saw it, for the threads that ask for it.
  void Remember(const gchar* uri) {
    // Written on the event loop and read by Address on the caller's thread, hence the lock.
    const std::scoped_lock lock(address_mutex_);
    address_ = uri ? uri : "";
  }

 private:
  Status OnLoop(std::function<void()> change);

  // Borrowed, not owned.
  GtkBody& body_;
  std::string label_;
  mutable std::mutex address_mutex_;
  std::string address_;
  // When the web process ended, oldest first, kept only as far back as kReloadSpan reaches at the
  // latest end.
  std::vector<Instant> ended_;
};

// The GTK side of the shell. The thread that calls Attach, and later the one that calls Run, is
// recorded as the loop's thread; OnLoop compares against it, and Post decides by it whether a task
// runs at once or waits.
class GtkBody : public Body {
 public:
  GtkBody() = default;
  GtkBody(const GtkBody&) = delete;
  GtkBody& operator=(const GtkBody&) = delete;
  ~GtkBody() override {
    // A later body may have taken over the scheme already; only the body that still serves clears
    // the pointer.
    if (serving_ == this) serving_ = nullptr;
  }

  std::string_view Name() const override { return "gtk"; }

  void Attach(BodyHost& host, const AppConfig& config) override {
    host_ = &host;
    config_ = config;
    loop_thread_ = std::this_thread::get_id();
    // The loop's context is this thread's from now on: a task posted by another thread before the loop runs,
    // or while the setup hook runs, waits for the loop instead of running on the posting thread.
    owns_context_ = g_main_context_acquire(nullptr) != FALSE;
  }

  void Run(const std::function<void()>& ready) override {
    // Recorded again, because Run may be called from another thread than Attach was.
    loop_thread_ = std::this_thread::get_id();
    ended_ = false;
    running_ = true;
    ready();
    // A Quit during `ready` finds no main loop to end, so its task does nothing; the flag keeps
    // the loop from being entered at all.
    if (!quit_) gtk_main();
    running_ = false;
    // Released only when Attach did acquire it, so that the acquire and the release stay in
    // balance.
    if (owns_context_) g_main_context_release(nullptr);
    owns_context_ = false;
    // Set last: from here on Post runs tasks on the calling thread.
    ended_ = true;
  }

  void Quit() override {
    // The flag is set before the task is posted. If Run has already passed its test of the flag,
    // the task waits in the context and ends the loop as soon as gtk_main starts.
    quit_ = true;
    Post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // A task from another thread waits for the loop, also while the setup runs before it: GLib's own
  // invoke would run it on the calling thread whenever no loop holds the context. Once the loop has
  // ended the caller runs it, so that nobody waits for a loop that will not come back.
  void Post(std::function<void()> task) override {
    // On the loop's thread the task runs inside this call, so its effects are in place when Post
    // returns, and a lock held by the caller is still held while it runs.
    if (OnLoop() || ended_) {
      task();
      return;
    }
    // The source owns the boxed task: its destroy notification deletes it once the source is
    // removed. Default priority puts tasks on a level with ordinary events instead of behind
    // redrawing.
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool OnLoop() const override { return std::this_thread::get_id() == loop_thread_.load(); }

  Result<std::shared_ptr<Window>> OpenWindow(const WindowConfig& config) override;
  Result<std::shared_ptr<TrayIcon>> CreateTray(TrayConfig config) override;
  void ShowDialog(MessageDialog dialog, DialogAnswer answer) override;
  Status Notify(const Notification& notification) override;
  Status OpenAddress(std::string_view address) override { return os::OpenWithDefaultHandler(address); }
  void DeliverEvent(const Window& window, std::string_view event, std::string_view payload) override {
    // A window of another kind of body is passed over without a word.
    const auto* gtk = dynamic_cast<const GtkFrameWindow*>(&window);
    if (gtk == nullptr) return;
    // `payload` is placed in the text as it is, so it must be JSON already, while the event's name
    // is encoded here. Event "tick" with payload {"n":1} gives
    // {"kind":"event","event":"tick","payload":{"n":1}}.
    const std::string text = fmt::format(R"({{"kind":"event","event":{},"payload":{}}})",
                                         json::Encode(std::string(event)), payload);
    // The empty page turns off the origin check in Answer: an event goes to whatever page the
    // window shows.
    Answer(gtk->Self, "", text);
  }

  // Sends `detail` (JSON text) to the page's world, where the bridge takes it. With `page`, only while
  // the window still shows a page of that origin: an answer never reaches a page that did not ask.
  void Answer(std::weak_ptr<Window> target, std::string page, const std::string& detail) {
    // Encoding the JSON text once more turns it into a JavaScript string literal, so the event's
    // detail is a plain string, which the page's bridge parses. The quotes and backslashes of
    // `detail` cannot end the literal early.
    const std::string script =
        fmt::format("document.dispatchEvent(new CustomEvent('quorvantelisk-answer', {{ detail: {} }}));",
                    json::Encode(detail));
    // The window and its address are looked at inside the task, not before it is posted, since the
    // page may have moved on or the window may have closed in the meantime.
    Post([target = std::move(target), page = std::move(page), script] {
      const auto held = std::static_pointer_cast<GtkFrameWindow>(target.lock());
      if (!held || held->View == nullptr) return;
      const gchar* uri = webkit_web_view_get_uri(held->View);
      if (!page.empty() && (uri == nullptr || !SameOrigin(page, uri))) return;
      // Runs in the frame's world; the event still reaches the page's listener, because both
      // worlds share the document. The script's result is not asked for.
      webkit_web_view_evaluate_javascript(held->View, script.c_str(), -1, kWorld, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

  BodyHost* Host() const { return host_; }
  // The indicator of the tray `id`; null when there is none. On the event-loop thread.
  AppIndicator* Indicator(std::string_view id) const {
    // The map's transparent comparison lets a string_view be looked up without making a string.
    const auto found = indicators_.find(id);
    return found == indicators_.end() ? nullptr : found->second;
  }
  const AppConfig& Config() const { return config_; }
  std::shared_ptr<GtkFrameWindow> Find(WebKitWebView* view) {
    const std::scoped_lock lock(mutex_);
    for (const auto& window : windows_)
      if (auto held = window.lock(); held && held->View == view) return held;
    return nullptr;
  }

 private:
  // Runs when the first window is built and does nothing after that; a context_ that is set marks
  // it as done.
  void Prepare() {
    if (context_ != nullptr) return;
    icons_ = ReadIcons(config_.Icons);
    if (icons_ == nullptr && !config_.Icons.empty())
      Warn(kTarget, "[Shell] The application's icon could not be read; its windows have none of their own");
    context_ = webkit_web_context_get_default();
    // From here on requests for the scheme go to this body, also those from views that an earlier
    // body opened in the same default context.
    serving_ = this;
    // The default context lives as long as the process and keeps the first handler of a scheme, so the
    // handler is registered once and asks for the body that serves now: a later body never has its
    // requests answered from one that is gone.
    static const bool registered = [context = context_] {
      // The handler captures nothing, so it reaches the body through the static pointer alone.
      webkit_web_context_register_uri_scheme(
          context, std::string(kBundleScheme).c_str(),
          [](WebKitURISchemeRequest* request, gpointer /*data*/) {
            if (serving_ != nullptr) {
              serving_->ServeRequest(request);
              return;
            }
            // A request is finished with an error rather than dropped, so that the page's load
            // fails instead of waiting for an answer.
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
          },
          nullptr, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                            std::string(kBundleScheme).c_str());
      return true;
    }();
    (void)registered;
  }

  void ServeRequest(WebKitURISchemeRequest* request) {
    const auto asset = ServeBundle(config_.Bundle, config_.ContentSecurityPolicy,
                                   webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().Message().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the body is copied to the heap.
    // The GBytes object deletes the copy when its last reference goes.
    auto* body = new std::string(asset->Body);
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->Body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->MediaType.c_str());
    if (!asset->ContentSecurityPolicy.empty()) {
      // The response takes the headers over, so they are not released here.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", asset->ContentSecurityPolicy.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Takes what the relay posted: an object with the document's address in "page" and the page's
  // own text in "call". Any page script can raise the DOM event behind it, so a message of the
  // wrong shape is dropped without an answer.
  static void OnMessage(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                        gpointer data) {
    auto* window = static_cast<GtkFrameWindow*>(data);
    // Build stores the body on the view before it connects the signal handlers that look it up.
    auto& body = *static_cast<GtkBody*>(g_object_get_data(G_OBJECT(window->View), "quorvantelisk-body"));
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    const auto message = json::Parse(text);
    if (!message || !message->IsObject()) return;
    const auto page = (*message)["page"].AsString();
    // The call is JSON inside a JSON string, so it is parsed a second time:
    // {"page":"...","call":"{\"id\":7,\"command\":\"open\"}"} yields id 7 and command "open".
    const auto call = json::Parse((*message)["call"].AsString().value_or(""));
    if (!page || !call || !call->IsObject()) return;
    // The relay's address must be the view's own top document.
    const gchar* uri = webkit_web_view_get_uri(window->View);
    // The whole address must match, not only the origin: a message from a document that the view
    // has since left is dropped.
    if (uri == nullptr || *page != uri) return;
    const auto id = (*call)["id"].AsInt();
    const auto command = (*call)["command"].AsString();
    if (!id || !command) return;
    const json::Value* args = call->Find("args");
    // The callback holds the window weakly, so a slow command does not keep a closed window alive.
    // It may be called from another thread, because Answer posts its work. Missing args reach the
    // host as an empty object.
    body.Host()->PageCall(window->Label(), *page, *command, args ? json::Encode(*args) : "{}",
                          [&body, target = window->Self, page = *page, id = *id](Result<std::string> answer) {
                            // The value of a success is inserted as it is and must be JSON text; a
                            // failure's message is plain text and is encoded. Id 7 with value true
                            // gives {"kind":"answer","id":7,"ok":true,"value":true}.
                            const std::string detail =
                                answer ? fmt::format(R"({{"kind":"answer","id":{},"ok":true,"value":{}}})",
                                                     id, *answer)
                                       : fmt::format(R"({{"kind":"answer","id":{},"ok":false,"value":{}}})",
                                                     id, json::Encode(answer.error().Message()));
                            body.Answer(target, page, detail);
                          });
  }

  friend class GtkFrameWindow;

  // Borrowed from the caller of Attach; null until then.
  BodyHost* host_ = nullptr;
  AppConfig config_;
  // Read by any thread that posts.
  std::atomic<std::thread::id> loop_thread_;
  std::atomic<bool> running_{false};
  // Never cleared again: a body that was told to quit does not enter its loop a second time.
  std::atomic<bool> quit_{false};
  // Whether Attach acquired the default context and Run still has to release it.
  bool owns_context_ = false;
  std::atomic<bool> ended_{false};
  WebKitWebContext* context_ = nullptr;
  // The body whose bundle the scheme serves; on the event loop.
  static inline GtkBody* serving_ = nullptr;
  // Kept for the whole process, as the default context is.
  GList* icons_ = nullptr;
  std::mutex mutex_;
  // Held weakly, so the body does not keep a window alive that the application has let go of.
  std::vector<std::weak_ptr<GtkFrameWindow>> windows_;
  // Held strongly: the observers of a tray and of its menu items reach them through weak pointers,
  // which would expire if nobody kept the tray.
  std::vector<std::shared_ptr<TrayIcon>> trays_;
  std::map<std::string, AppIndicator*, std::less<>> indicators_;

 public:
  Result<std::shared_ptr<Window>> Build(const WindowConfig& config);
  static void Apply(const std::shared_ptr<MenuItem>& item, GtkWidget* widget);
  GtkWidget* BuildMenu(const std::vector<MenuEntry>& entries);
  // Above zero while the program itself changes a menu item; the activate handler then takes no
  // notice.
  std::atomic<int> applying_{0};
};

// A window that is already closed gives an error at once. Otherwise success only means that the
// change was handed over: the window may close before the change runs, which is why each change
// tests Widget or View again.
Status GtkFrameWindow::OnLoop(std::function<void()> change) {
  if (Widget == nullptr) return Errorf("the window {} is closed", label_);
  body_.Post(std::move(change));
  return {};
}

// Returns the copy that Remember keeps, because WebKit's view may only be asked on the event loop.
std::string GtkFrameWindow::Address() const {
  const std::scoped_lock lock(address_mutex_);
  return address_;
}
bool GtkFrameWindow::Visible() const { return Widget && gtk_widget_get_visible(Widget); }
bool GtkFrameWindow::Minimized() const {
  if (Widget == nullptr) return false;
  // There is no GDK window before the widget is realised, and a window that was never shown counts
  // as not minimised.
  GdkWindow* gdk = gtk_widget_get_window(Widget);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
bool GtkFrameWindow::Focused() const { return Widget && gtk_window_is_active(GTK_WINDOW(Widget)); }
Status GtkFrameWindow::Show() {
  return OnLoop([this] {
    // Shows the web view inside the window along with it.
    if (Widget) gtk_widget_show_all(Widget);
  });
}
Status GtkFrameWindow::Hide() {
  return OnLoop([this] {
    if (Widget) gtk_widget_hide(Widget);
  });
}
Status GtkFrameWindow::Unminimize() {
  return OnLoop([this] {
    if (Widget) gtk_window_deiconify(GTK_WINDOW(Widget));
  });
}
Status GtkFrameWindow::Focus() {
  return OnLoop([this] {
    if (Widget) gtk_window_present(GTK_WINDOW(Widget));
  });
}
Status GtkFrameWindow::Navigate(std::string address) {
  return OnLoop([this, address = std::move(address)] {
    if (View) webkit_web_view_load_uri(View, address.c_str());
  });
}
// Goes straight to the destroy signal: no close request is raised, so the host cannot refuse it as
// it can in OnDelete.
Status GtkFrameWindow::Destroy() {
  return OnLoop([this] {
    if (Widget) gtk_widget_destroy(Widget);
  });
}

// Asks the host before the window closes. TRUE stops GTK's own handling, which would destroy the
// window; with FALSE the window goes and OnDestroy follows.
gboolean OnDelete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
  auto* self = static_cast<GtkFrameWindow*>(data);
  auto& body = *static_cast<GtkBody*>(g_object_get_data(G_OBJECT(self->View), "quorvantelisk-body"));
  WindowEvent event{.Type = WindowEvent::Kind::kCloseRequested, .Target = self->Self.lock()};
  body.Host()->WindowEvent(event);
  return event.PreventClose ? TRUE : FALSE;
}

// A window whose web process has ended shows nothing until its page is loaded again, in a new one. A page
// that ends every web process that loads it is not loaded again without end.
void OnWebProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkFrameWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used more memory than allowed"
                                                                         : "the frame ended it";
  if (!self->MayReload(Clock::System().Steady())) {
    // The count in the message is one more than the reloads, 4 with a limit of 3, as the refused
    // end is counted too.
    Error(kTarget, fmt::format("[Shell] The web process of the window {} ended ({}) {} times within {}; its "
                               "page is not loaded again",
                               self->Label(), why, GtkFrameWindow::kReloads + 1,
                               FormatDuration(GtkFrameWindow::kReloadSpan)));
    return;
  }
  Warn(kTarget, fmt::format("[Shell] The web process of the window {} ended ({}); loading its page again",
                            self->Label(), why));
  webkit_web_view_reload(view);
}

void OnDestroy(GtkWidget* /*widget*/, gpointer data) {
  auto* self = static_cast<GtkFrameWindow*>(data);
  auto& body = *static_cast<GtkBody*>(g_object_get_data(G_OBJECT(self->View), "quorvantelisk-body"));
  // Keeps the window alive to the end of this handler, even if the host drops its last reference
  // while it handles the event.
  auto held = self->Self.lock();
  // Cleared before the host is told, so a method that the host calls on the window during the
  // event finds it closed and does not touch a widget that is going.
  self->Widget = nullptr;
  WindowEvent event{.Type = WindowEvent::Kind::kDestroyed, .Target = held};
  body.Host()->WindowEvent(event);
  // With both pointers null the destructor has nothing left to disconnect or destroy.
  self->View = nullptr;
}

Result<std::shared_ptr<Window>> GtkBody::OpenWindow(const WindowConfig& config) {
  if (OnLoop()) return Build(config);
  // Another thread blocks here until the loop has built the window, so the loop's thread must not
  // be waiting for that caller. The references captured below stay valid for the same reason.
  std::promise<Result<std::shared_ptr<Window>>> built;
  Post([&] { built.set_value(Build(config)); });
  return built.get_future().get();
}

// Puts a window together on the event loop. The order matters: scripts and message handler first,
// then the view, then the body's pointer on the view, then the signals, and the page is loaded
// only when all of them are in place.
Result<std::shared_ptr<Window>> GtkBody::Build(const WindowConfig& config) {
  Prepare();
  auto window = std::make_shared<GtkFrameWindow>(*this, config.Label);
  window->Self = window;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page's half is the generated interface, which raises the call event, followed by the
  // listener that takes answers and events back.
  const std::string bridge =
      ScriptInterface("document.dispatchEvent(new CustomEvent('quorvantelisk-call', { detail: text }))") +
      std::string(kPageBridge);
  // Injected at the start of the document, so the interface is there before the page's own scripts
  // run, and only in the top frame.
  WebKitUserScript* page_script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(std::string(kFrameRelay).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_script);
  webkit_user_content_manager_add_script(content, relay);
  // The content manager keeps its own references to the scripts.
  webkit_user_script_unref(page_script);
  webkit_user_script_unref(relay);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content, "script-message-received::quorvantelisk", G_CALLBACK(OnMessage), window.get());
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);

  window->View = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_set_data(G_OBJECT(window->View), "quorvantelisk-body", this);
  window->Widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk = GTK_WINDOW(window->Widget);
  gtk_window_set_title(gtk, config.Title.c_str());
  if (icons_ != nullptr) gtk_window_set_icon_list(gtk, icons_);
  gtk_window_set_default_size(gtk, config.Width, config.Height);
  // One given minimum is enough. The other becomes 0, which sets no limit: a minimum width of 400
  // alone gives 400 by 0.
  if (config.MinWidth || config.MinHeight) {
    GdkGeometry geometry{};
    geometry.min_width = config.MinWidth.value_or(0);
    geometry.min_height = config.MinHeight.value_or(0);
    gtk_window_set_geometry_hints(gtk, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.Centre) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gtk, config.Resizable);
  gtk_window_set_decorated(gtk, config.Decorations);
  gtk_window_set_deletable(gtk, config.Closable);
  gtk_window_set_skip_taskbar_hint(gtk, config.SkipTaskbar);
  gtk_container_add(GTK_CONTAINER(window->Widget), GTK_WIDGET(window->View));

  g_signal_connect(window->View, "notify::uri",
                   G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     static_cast<GtkFrameWindow*>(data)->Remember(webkit_web_view_get_uri(view));
                   }),
                   window.get());
  g_signal_connect(window->View, "web-process-terminated", G_CALLBACK(OnWebProcessEnded), window.get());
  g_signal_connect(window->Widget, "delete-event", G_CALLBACK(OnDelete), window.get());
  g_signal_connect(window->Widget, "destroy", G_CALLBACK(OnDestroy), window.get());
  // The page asked for a new window. The host gets the address and decides; the null returned
  // tells WebKit to open none.
  g_signal_connect(
      window->View, "create",
      G_CALLBACK(+[](WebKitWebView* view, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
        auto* self = static_cast<GtkFrameWindow*>(data);
        auto& body = *static_cast<GtkBody*>(g_object_get_data(G_OBJECT(view), "quorvantelisk-body"));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        body.Host()->NewWindow(self->Label(), uri ? uri : "");
        return nullptr;
      }),
      window.get());
  webkit_web_view_load_uri(window->View, BundleAddress(config.Page).c_str());
  // Lets Address give a value from the moment the window is returned, without waiting for the next
  // change of the address.
  window->Remember(webkit_web_view_get_uri(window->View));
  if (config.Visible) gtk_widget_show_all(window->Widget);
  // Presenting a window also shows it, so a window configured as hidden is not presented, whatever
  // its focus setting.
  if (config.Visible && config.Focused) gtk_window_present(gtk);
  {
    const std::scoped_lock lock(mutex_);
    windows_.push_back(window);
  }
  return std::shared_ptr<Window>(window);
}

// Brings a widget in line with its item. Setting the mark makes GTK emit activate when it changes,
// which is why later callers raise applying_ around this call.
void GtkBody::Apply(const std::shared_ptr<MenuItem>& item, GtkWidget* widget) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item->Text().c_str());
  gtk_widget_set_sensitive(widget, item->Enabled());
  if (item->IsCheck()) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item->Checked());
}

GtkWidget* GtkBody::BuildMenu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
      const std::shared_ptr<MenuItem> held = *item;
      widget = held->IsCheck() ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
      // Done before the activate handler is connected, so the first setting of a mark cannot count
      // as a click.
      Apply(held, widget);
      // Carries the id as text, so a click does not need the item to be alive. It is freed
      // together with the handler's closure.
      struct Click {
        GtkBody* Body;
        std::string Id;
      };
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* click = static_cast<Click*>(data);
            // Marks set by the program activate the item too; only the user's clicks count.
            if (click->Body->applying_ > 0) return;
            click->Body->Host()->MenuEvent(click->Id);
          }),
          new Click{this, held->Id()}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
          GConnectFlags{});
      // The observer below keeps the bare pointer; this reference keeps the widget in existence
      // even when its menu has gone.
      g_object_ref(widget);
      // The item keeps its observers, so they hold it weakly.
      held->Observe([this, weak = std::weak_ptr<MenuItem>(held), widget] {
        Post([this, weak, widget] {
          const std::shared_ptr<MenuItem> item = weak.lock();
          if (!item) return;
          // When the program ticks a check item, the count goes to 1, the handler sees it and
          // returns, and the count falls back to 0. Setting and clearing happen on the loop's
          // thread within one task, so a user's click cannot fall in between.
          ++applying_;
          Apply(item, widget);
          --applying_;
        });
      });
    } else if (std::holds_alternative<Separator>(entry)) {
      widget = gtk_separator_menu_item_new();
    } else if (const auto* sub = std::get_if<std::shared_ptr<Submenu>>(&entry)) {
      const std::shared_ptr<Submenu> held = *sub;
      widget = gtk_menu_item_new_with_label(held->Title().c_str());
      // Menus nest through this recursion. The entries are read once; later only a change of the
      // submenu's title is followed.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), BuildMenu(held->Entries()));
      g_object_ref(widget);
      held->Observe([this, weak = std::weak_ptr<Submenu>(held), widget] {
        Post([weak, widget] {
          if (const std::shared_ptr<Submenu> submenu = weak.lock())
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), submenu->Title().c_str());
        });
      });
    }
    if (widget != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  // New widgets start hidden, and the indicator opens this menu without showing its entries
  // itself.
  gtk_widget_show_all(menu);
  return menu;
}

// Makes the tray's indicator and keeps the tray for as long as the body lives. The icon falls back
// to a themed one when there is no image or it cannot be written.
Result<std::shared_ptr<TrayIcon>> GtkBody::CreateTray(TrayConfig config) {
  auto tray = std::make_shared<TrayIcon>(std::move(config));
  std::string icon_path;
  if (tray->HasIcon() && config_.Icons.empty())
    Warn(kTarget, "[Shell] The application has no icon; the tray shows the system's");
  if (tray->HasIcon() && !config_.Icons.empty()) {
    // The indicator names its icon by file: the mark is written once to the user's runtime folder.
    const std::string folder = path::Join(g_get_user_runtime_dir(), "quorvantelisk");
    icon_path = path::Join(folder, "tray.png");
    if (!os::MkdirAll(folder) || !os::WriteFile(icon_path, config_.Icons.front().Content, os::kPrivateFile)) {
      Warn(kTarget, "[Shell] The tray icon could not be written; the tray has no icon of its own");
      // An empty path makes the build step below choose the system's icon name.
      icon_path.clear();
    }
  }
  auto build = [this, tray, icon_path]() -> Status {
    AppIndicator* indicator = app_indicator_new(
        tray->Id().c_str(), icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return qv::Error("the tray indicator could not be made");
    app_indicator_set_title(indicator, tray->Tooltip().c_str());
    // The indicator library shows no indicator that has no menu, so the menu is set before the
    // status becomes active.
    app_indicator_set_menu(indicator, GTK_MENU(BuildMenu(tray->Items().Entries)));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // A second tray with the same id takes the first one's place in this map.
    indicators_[tray->Id()] = indicator;
    // A change of the tooltip may come from any thread, so the title is set by a posted task. The
    // weak pointer avoids a cycle, as the tray keeps its observers.
    tray->Observe([this, weak = std::weak_ptr<TrayIcon>(tray), indicator] {
      Post([weak, indicator] {
        if (const std::shared_ptr<TrayIcon> icon = weak.lock())
          app_indicator_set_title(indicator, icon->Tooltip().c_str());
      });
    });
    return {};
  };
  Status built;
  if (OnLoop()) {
    built = build();
  } else {
    // As in OpenWindow, the caller waits until the loop has built the indicator, which makes the
    // captures by reference valid.
    std::promise<Status> done;
    Post([&] { done.set_value(build()); });
    built = done.get_future().get();
  }
  // On failure the error is returned here and the tray is not kept.
  TRY(built);
  trays_.push_back(tray);
  return tray;
}

// Returns without waiting for the user; the answer is called from the event loop when the dialog
// is closed.
void GtkBody::ShowDialog(MessageDialog dialog, DialogAnswer answer) {
  Post([dialog = std::move(dialog), answer = std::move(answer)]() mutable {
    const GtkMessageType type = dialog.Kind == DialogKind::kError     ? GTK_MESSAGE_ERROR
                                : dialog.Kind == DialogKind::kWarning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    // The message goes through "%s", so a percent sign in it is not read as a format.
    GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               dialog.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.Title.c_str());
    if (dialog.CancelLabel)
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.CancelLabel->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.OkLabel.c_str(), GTK_RESPONSE_OK);
    auto* held = new DialogAnswer(std::move(answer));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* callback = static_cast<DialogAnswer*>(data);
          // Copied before the dialog is destroyed, since that releases the handler's closure and
          // the callback it owns.
          const DialogAnswer call = *callback;
          gtk_widget_destroy(GTK_WIDGET(self));
          // Only the OK button counts as yes. Cancel and closing the dialog in another way, such
          // as with Escape, both answer false.
          if (call) call(response == GTK_RESPONSE_OK);
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }, GConnectFlags{});
    gtk_widget_show_all(widget);
  });
}

// Works on the caller's thread and blocks it, for the call itself up to 5 seconds. It uses the
// session bus directly and does not need the event loop.
Status GtkBody::Notify(const Notification& notification) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    const std::string reason = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return Errorf("the notification could not be shown: {}", reason);
  }
  // The two nulls stand for an empty list and an empty dictionary. g_variant_new gives a floating
  // value, which the call takes over.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify",
      g_variant_new("(susssasa{sv}i)", config_.ProductName.c_str(), 0U, "", notification.Title.c_str(),
                    notification.Body.c_str(), nullptr, nullptr, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    const std::string reason = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return Errorf("the notification could not be shown: {}", reason);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

// Reads the pixels that GDK holds for the window, so the window must have been shown; one without
// a GDK window gives an error.
Status SaveSnapshot(const Window& window, const std::string& png_path) {
  const auto* gtk = dynamic_cast<const GtkFrameWindow*>(&window);
  if (gtk == nullptr || gtk->Widget == nullptr)
    return qv::Error("the window is no open window of the GTK body");
  GdkWindow* gdk = gtk_widget_get_window(gtk->Widget);
  if (gdk == nullptr) return qv::Error("the window is not shown");
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (pixels == nullptr) return qv::Error("the window's pixels could not be read");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixels, png_path.c_str(), "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    const std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Errorf("cannot save {}: {}", png_path, reason);
  }
  return {};
}

std::vector<int> WindowIconWidths(const Window& window) {
  const auto* gtk = dynamic_cast<const GtkFrameWindow*>(&window);
  std::vector<int> widths;
  if (gtk == nullptr || gtk->Widget == nullptr) return widths;
  // The list is the caller's to free, but the images in it still belong to the window, so only the
  // list is released.
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(gtk->Widget));
  for (GList* entry = icons; entry != nullptr; entry = entry->next)
    widths.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(entry->data)));
  g_list_free(icons);
  return widths;
}

Status RequestClose(const Window& window) {
  const auto* gtk = dynamic_cast<const GtkFrameWindow*>(&window);
  if (gtk == nullptr || gtk->Widget == nullptr)
    return qv::Error("the window is no open window of the GTK body");
  // Raises the same delete event as the title bar's button, later and from the loop, so the host
  // may still refuse in OnDelete. Success means that closing was requested, not that the window is
  // gone.
  gtk_window_close(GTK_WINDOW(gtk->Widget));
  return {};
}

namespace {

// Null for another kind of body, for an unknown tray and for an indicator without a menu alike.
GtkMenu* TrayMenuOf(Body& body, std::string_view tray) {
  auto* gtk = dynamic_cast<GtkBody*>(&body);
  AppIndicator* indicator = gtk != nullptr ? gtk->Indicator(tray) : nullptr;
  return indicator != nullptr ? app_indicator_get_menu(indicator) : nullptr;
}

// Writes one line for each entry and indents a submenu's entries by two more spaces. A ticked,
// disabled check item "Sound" reads "[x] Sound (disabled)", and a submenu "More" reads "More >".
void DescribeMenu(GtkMenuShell* menu, const std::string& indent, std::vector<std::string>& lines) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* entry = children; entry != nullptr; entry = entry->next) {
    GtkWidget* widget = GTK_WIDGET(entry->data);
    // Tested first, because a separator is a menu item to GTK as well and would otherwise appear
    // as an empty label.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      lines.push_back(indent + "---");
      continue;
    }
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    std::string line = indent;
    if (GTK_IS_CHECK_MENU_ITEM(widget))
      line += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) ? "[x] " : "[ ] ";
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    line += label ? label : "";
    if (!gtk_widget_get_sensitive(widget)) line += " (disabled)";
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
    if (submenu != nullptr) line += " >";
    // Added before the recursion, so a submenu's title stands above its entries.
    lines.push_back(line);
    if (submenu != nullptr) DescribeMenu(GTK_MENU_SHELL(submenu), indent + "  ", lines);
  }
  g_list_free(children);
}

// Searches depth first and returns the first match. A submenu whose own title matches is returned
// itself, without a look at its entries.
GtkWidget* FindMenuItem(GtkMenuShell* menu, std::string_view label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* entry = children; entry != nullptr && found == nullptr; entry = entry->next) {
    GtkWidget* widget = GTK_WIDGET(entry->data);
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text != nullptr && label == text)
      found = widget;
    else if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      found = FindMenuItem(GTK_MENU_SHELL(submenu), label);
  }
  g_list_free(children);
  return found;
}

}  // namespace

std::vector<std::string> TrayMenuLines(Body& body, std::string_view tray) {
  std::vector<std::string> lines;
  if (GtkMenu* menu = TrayMenuOf(body, tray)) DescribeMenu(GTK_MENU_SHELL(menu), "", lines);
  return lines;
}

Status ClickTrayItem(Body& body, std::string_view tray, std::string_view label) {
  GtkMenu* menu = TrayMenuOf(body, tray);
  if (menu == nullptr) return Errorf("there is no tray {} of the GTK body", tray);
  GtkWidget* item = FindMenuItem(GTK_MENU_SHELL(menu), label);
  if (item == nullptr) return Errorf("the tray's menu has no item {}", label);
  // Tested here because activating the item from code would reach its handler even when the item
  // is disabled.
  if (!gtk_widget_get_sensitive(item)) return Errorf("the item {} is disabled", label);
  // Emits the signal that BuildMenu connected, so the host sees the same event as for a user's
  // click; a check item also changes its mark.
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return {};
}

// Finds a visible message dialog by its title, clicks the button with the given label and returns
// the dialog's text. If several dialogs share the title, the last in GTK's list is taken.
Result<std::string> PressDialogButton(std::string_view title, std::string_view button) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* entry = windows; entry != nullptr; entry = entry->next) {
    GtkWidget* widget = GTK_WIDGET(entry->data);
    const gchar* text = gtk_window_get_title(GTK_WINDOW(widget));
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget) && text != nullptr && title == text)
      dialog = widget;
  }
  g_list_free(windows);
  if (dialog == nullptr) return Errorf("no message dialog {} is open", title);
  gchar* message = nullptr;
  g_object_get(dialog, "text", &message, nullptr);
  // Copied before the click, because the response handler destroys the dialog and its text with
  // it.
  const std::string shown = message ? message : "";
  g_free(message);
  for (const gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    GtkWidget* widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    const gchar* label = widget != nullptr ? gtk_button_get_label(GTK_BUTTON(widget)) : nullptr;
    if (label != nullptr && button == label) {
      gtk_button_clicked(GTK_BUTTON(widget));
      return shown;
    }
  }
  return Errorf("the dialog {} has no button {}", title, button);
}

// Receives GLib's structured messages and passes them to the same routing as the older log calls.
// A missing domain or message stays null, which RouteGlibLog accepts; reporting the message as
// handled stops GLib from trying another writer.
GLogWriterOutput WriteGlibLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer /*data*/) {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (std::string_view(fields[i].key) == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  RouteGlibLog(domain, level, message, nullptr);
  return G_LOG_WRITER_HANDLED;
}

namespace {

// The displays that the session names, in the order GTK tries them.
std::vector<std::string_view> NamedDisplays() {
  std::vector<std::string_view> named;
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* display = std::getenv(name);
    // A variable that is set but empty names no display. The views point into the environment, so
    // they hold only while it is unchanged.
    if (display != nullptr && *display != '\0') named.emplace_back(display);
  }
  return named;
}

// Whether GTK runs on the session's display; it is opened once.
bool OpenDisplay() {
  // Tested outside the static, so a call without any display named does not settle the result; a
  // later call can still try.
  if (NamedDisplays().empty()) return false;
  // Runs once per process and its result is kept, a failure too. GLib accepts a log writer only
  // once, and the log is routed before GTK starts so that GTK's own start-up messages are caught.
  static const bool opened = [] {
    g_log_set_default_handler(RouteGlibLog, nullptr);
    g_log_set_writer_func(WriteGlibLog, nullptr, nullptr);
    // Unlike gtk_init, this reports a display that cannot be opened and does not end the program.
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return opened;
}

}  // namespace

// Null tells the caller to use another body.
std::unique_ptr<Body> MakeGtkBody() {
  if (OpenDisplay()) return std::make_unique<GtkBody>();
  // The shell then runs without a window, which the user would otherwise be left to wonder about. Said here
  // rather than where the display is opened: an error dialog that finds no display ends the shell instead.
  if (const std::vector<std::string_view> named = NamedDisplays(); !named.empty())
    Warn(kTarget, fmt::format("[Shell] The display {} cannot be opened; running without a window",
                              fmt::join(named, " or ")));
  return nullptr;
}

// Blocks until the user closes the dialog, in a loop that gtk_dialog_run starts itself, so no body
// has to be running. False means that no display could be opened and nothing was shown.
bool ShowGtkError(std::string_view title, std::string_view message) {
  if (!OpenDisplay()) return false;
  // A string_view need not end in a NUL, which GTK's functions expect.
  const std::string text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The dialog leaves the screen only when the pending events have been handled, which the loop
  // below does in case no main loop follows.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace qv::frame
