/*
 * Gives tests a private message bus and a notification server on it, so notification code can run
 * without a desktop. SessionBus starts dbus-daemon as a child process and hands out its address
 * once the socket accepts. NotificationServer connects to such an address and answers from a
 * thread and main context of its own. That thread and the test share one record of what arrived,
 * kept under a mutex and announced through a condition variable. A failed start is kept as a
 * problem text to be asked for.
 */
#include "desktop/frame/posix/dbus_testing.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>

#include "base/path.h"
#include "desktop/frame/posix/xvfb_testing.h"
#include "os/fs.h"

namespace qv::frame::test {
namespace {

// Anyone on this private bus may own any name and talk to anyone; no service is started on demand.
constexpr std::string_view kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// GDBus checks each incoming call against this description before OnCall sees it, so a method or
// an argument list not given here is refused there.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

// Each early return leaves child_ null and address_ empty, so Running is false and Problem says
// why.
SessionBus::SessionBus(const std::string& folder) {
  const auto program = os::FindProgram("dbus-daemon");
  if (!program) {
    problem_ = "no dbus-daemon on PATH";
    return;
  }
  const std::string socket_path = path::Join(folder, "bus");
  const std::string config = path::Join(folder, "bus.conf");
  if (Status written = os::WriteFile(config, fmt::format(kBusConfig, socket_path)); !written) {
    problem_ = written.error().Message();
    return;
  }
  auto child = os::LoggedChild::Start(
      {.Argv = {*program, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"}},
      path::Join(folder, "bus.log"), path::Join(folder, "bus.log"));
  if (!child) {
    problem_ = child.error().Message();
    return;
  }
  // Sleeps at most 200 times 25 ms, 5 seconds in all, because the daemon's socket appears some
  // time after its process has started.
  for (int i = 0; i < 200 && !SocketAccepts(socket_path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!SocketAccepts(socket_path)) {
    problem_ = "the bus did not listen on " + socket_path + "; see bus.log";
    (*child)->Kill();
    (*child)->Wait();
    return;
  }
  address_ = "unix:path=" + socket_path;
  child_ = std::move(*child);
}

SessionBus::~SessionBus() {
  if (!child_) return;
  ::kill(static_cast<pid_t>(child_->ID()), SIGTERM);
  // Waiting after the signal reaps the child, so the daemon has ended when the destructor returns.
  child_->Wait();
}

// State shared by the server's thread and its callers: Mutex guards Seen, Started, Owns, Problem
// and NextId. Context and Loop are set before the thread starts and released after it is joined,
// so they need no lock.
struct NotificationServer::Impl {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<Shown> Seen;
  bool Started = false;
  bool Owns = false;
  std::string Problem;
  uint32_t NextId = 1;
  GMainContext* Context = nullptr;
  GMainLoop* Loop = nullptr;
  std::thread Thread;

  void Run(const std::string& address);
  void Ready(bool owns, std::string problem) {
    const std::scoped_lock lock(Mutex);
    // Set on success and on failure alike: the constructor waits for it and would hang if a failed
    // start did not report.
    Started = true;
    Owns = owns;
    Problem = std::move(problem);
    Changed.notify_all();
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view name = method;
    if (name == "Notify") {
      const gchar* application = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The &s pointers borrow from `parameters`, so the strings are copied into Seen below.
      // Arguments that are not kept are skipped with a null.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &application, nullptr, nullptr, &summary, &body,
                    nullptr, nullptr, nullptr);
      uint32_t id = 0;
      {
        const std::scoped_lock lock(self->Mutex);
        self->Seen.push_back({.Application = application, .Summary = summary, .Body = body});
        // Ids count from 1: the first notification gets 1, the second 2.
        id = self->NextId++;
        self->Changed.notify_all();
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    }
  }
};

void NotificationServer::Impl::Run(const std::string& address) {
  // This context must be the thread's default before the object is registered, since GDBus
  // delivers the object's calls to the context that was the default then.
  g_main_context_push_thread_default(Context);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
  static const GDBusInterfaceVTable kVtable = {&Impl::OnCall, nullptr, nullptr, {}};
  // Registered before the name is requested: whoever sees the name owned can already call the
  // object.
  const guint registration =
      node ? g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                               node->interfaces[0], &kVtable, this, nullptr, &error)
           : 0;
  GVariant* owned = nullptr;
  if (registration != 0) {
    // Not queued: the name is ours at once or not at all.
    owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "RequestName",
                                        g_variant_new("(su)", "org.freedesktop.Notifications", 4U),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  }
  guint32 answer = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
  }
  // A GLib error comes first; without one, an answer other than 1 counts as the name being taken.
  std::string problem = error ? error->message : (answer == 1 ? "" : "the name is taken");
  if (error) g_error_free(error);
  Ready(answer == 1, std::move(problem));
  if (answer == 1) g_main_loop_run(Loop);
  if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
  if (node) g_dbus_node_info_unref(node);
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  g_main_context_pop_thread_default(Context);
}

NotificationServer::NotificationServer(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->Context = g_main_context_new();
  impl_->Loop = g_main_loop_new(impl_->Context, FALSE);
  impl_->Thread = std::thread([impl = impl_.get(), address] { impl->Run(address); });
  std::unique_lock lock(impl_->Mutex);
  // The predicate also covers a thread that reported before this wait began: Started is then true
  // and the wait ends at once.
  impl_->Changed.wait(lock, [&] { return impl_->Started; });
}

NotificationServer::~NotificationServer() {
  g_main_context_invoke(
      impl_->Context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->Loop);
  // The thread uses the loop and the context until Run returns, so the join comes before both are
  // released.
  impl_->Thread.join();
  g_main_loop_unref(impl_->Loop);
  g_main_context_unref(impl_->Context);
}

bool NotificationServer::Serving() const {
  const std::scoped_lock lock(impl_->Mutex);
  return impl_->Owns;
}

std::string NotificationServer::Problem() const {
  const std::scoped_lock lock(impl_->Mutex);
  return impl_->Problem;
}

// Returns a copy of what is kept so far, which may be more than `count`, or fewer once the limit
// has passed.
std::vector<NotificationServer::Shown> NotificationServer::WaitFor(size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(impl_->Mutex);
  impl_->Changed.wait_for(lock, limit, [&] { return impl_->Seen.size() >= count; });
  return impl_->Seen;
}

}  // namespace qv::frame::test
