#include "platform/httpx/transfer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/guarded.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/env.h"
#include "os/library.h"
#include "os/socket.h"
#include "os/system.h"

namespace qv::httpx {
namespace {

constexpr size_t kMaxIdle = 100;
constexpr ptrdiff_t kMaxIdlePerHost = 16;
constexpr std::chrono::seconds kIdleLifetime = 90s;
constexpr std::chrono::seconds kSweepInterval = 1s;
constexpr std::chrono::seconds kTcpKeepAlive = 30s;
constexpr size_t kMaxHeadBytes = 1 << 20;

// libcurl's functions.
struct LibCurl {
  decltype(&curl_global_init) GlobalInit = nullptr;
  decltype(&curl_global_cleanup) GlobalCleanup = nullptr;
  decltype(&curl_easy_init) EasyInit = nullptr;
  decltype(&curl_easy_cleanup) EasyCleanup = nullptr;
  decltype(&curl_easy_setopt) EasySetopt = nullptr;
  decltype(&curl_easy_getinfo) EasyGetinfo = nullptr;
  decltype(&curl_easy_strerror) EasyStrerror = nullptr;
  decltype(&curl_multi_init) MultiInit = nullptr;
  decltype(&curl_multi_cleanup) MultiCleanup = nullptr;
  decltype(&curl_multi_add_handle) MultiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) MultiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) MultiPerform = nullptr;
  decltype(&curl_multi_poll) MultiPoll = nullptr;
  decltype(&curl_multi_wakeup) MultiWakeup = nullptr;
  decltype(&curl_multi_info_read) MultiInfoRead = nullptr;
  decltype(&curl_multi_strerror) MultiStrerror = nullptr;
  decltype(&curl_slist_append) SlistAppend = nullptr;
  decltype(&curl_slist_free_all) SlistFreeAll = nullptr;
};

struct LoadedCurl {
  os::Library Library;
  LibCurl Functions;
};

Result<LoadedCurl> LoadLibCurl() {
  os::Library library = TRY(os::Library::Load("libcurl.so.4"));
  const auto bind = [&]() -> Result<LibCurl> {
    LibCurl curl;
    curl.GlobalInit = TRY(QV_LIBRARY_FUNCTION(library, curl_global_init));
    curl.GlobalCleanup = TRY(QV_LIBRARY_FUNCTION(library, curl_global_cleanup));
    curl.EasyInit = TRY(QV_LIBRARY_FUNCTION(library, curl_easy_init));
    curl.EasyCleanup = TRY(QV_LIBRARY_FUNCTION(library, curl_easy_cleanup));
    curl.EasySetopt = TRY(QV_LIBRARY_FUNCTION(library, curl_easy_setopt));
    curl.EasyGetinfo = TRY(QV_LIBRARY_FUNCTION(library, curl_easy_getinfo));
    curl.EasyStrerror = TRY(QV_LIBRARY_FUNCTION(library, curl_easy_strerror));
    curl.MultiInit = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_init));
    curl.MultiCleanup = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_cleanup));
    curl.MultiAddHandle = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_add_handle));
    curl.MultiRemoveHandle = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_remove_handle));
    curl.MultiPerform = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_perform));
    curl.MultiPoll = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_poll));
    curl.MultiWakeup = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_wakeup));
    curl.MultiInfoRead = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_info_read));
    curl.MultiStrerror = TRY(QV_LIBRARY_FUNCTION(library, curl_multi_strerror));
    curl.SlistAppend = TRY(QV_LIBRARY_FUNCTION(library, curl_slist_append));
    curl.SlistFreeAll = TRY(QV_LIBRARY_FUNCTION(library, curl_slist_free_all));
    if (curl.GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error("libcurl could not be initialised");
    return curl;
  };
  Result<LibCurl> functions = bind();
  if (!functions) {
    std::move(library).Unload();
    return functions.error();
  }
  return LoadedCurl{.Library = std::move(library), .Functions = *functions};
}

// Keeps libcurl loaded for as long as it is held.
using CurlLease = std::shared_ptr<const LoadedCurl>;

// libcurl is loaded while a transfer, a pooled connection or a probe holds it: a worker that makes no HTTP
// request never loads it, nor the TLS, compression and protocol libraries that it brings, and one whose
// last request has ended lets them go until the next.
class CurlLoader {
 public:
  static CurlLoader& Shared() {
    static CurlLoader& loader = *new CurlLoader;  // Never destroyed: leases may end during the exit.
    return loader;
  }

  Result<CurlLease> Acquire() {
    const std::lock_guard lock(mutex_);
    if (CurlLease loaded = loaded_.lock()) return loaded;
    auto curl = std::make_unique<LoadedCurl>(TRY(LoadLibCurl()));
    functions_ = &curl->Functions;
    CurlLease lease(curl.release(), [this](const LoadedCurl* ended) { Release(ended); });
    loaded_ = lease;
    return lease;
  }

  // Keeps libcurl until the process ends. A transfer given up during its name lookup leaves the lookup's
  // thread to end by itself in libcurl's code, and during the exit the TLS library may already be gone.
  void KeepLoaded() { keep_ = true; }

  // Only while a lease is held.
  const LibCurl& Functions() const { return *functions_.load(); }

 private:
  void Release(const LoadedCurl* ended) {
    std::unique_ptr<LoadedCurl> curl(const_cast<LoadedCurl*>(ended));
    const std::lock_guard lock(mutex_);
    if (keep_) {
      kept_.push_back(std::move(curl));
      return;
    }
    // A lease taken meanwhile loaded libcurl again, which counts its initialisations and its loads.
    curl->Functions.GlobalCleanup();
    std::move(curl->Library).Unload();
  }

  std::mutex mutex_;
  std::weak_ptr<const LoadedCurl> loaded_;
  std::atomic<const LibCurl*> functions_ = nullptr;
  std::atomic<bool> keep_ = false;
  // What stays loaded once it must, held by the loader, which is never destroyed.
  std::vector<std::unique_ptr<LoadedCurl>> kept_;
};

// libcurl's functions for those that hold a lease.
struct Curl {
  static const LibCurl& Native() { return CurlLoader::Shared().Functions(); }

  // A deleter of std::unique_ptr that hands what it holds to the table's `Free`.
  template <auto LibCurl::* Free>
  struct FreeWith {
    void operator()(auto* handle) const { (Native().*Free)(handle); }
  };
};

using Multi = std::unique_ptr<CURLM, Curl::FreeWith<&LibCurl::MultiCleanup>>;
using Easy = std::unique_ptr<CURL, Curl::FreeWith<&LibCurl::EasyCleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Curl::FreeWith<&LibCurl::SlistFreeAll>>;

template <class T>
T* Allocated(T* handle) {
  if (handle == nullptr) throw std::bad_alloc();
  return handle;
}

// libcurl cannot share connections between threads, so what is pooled is a multi handle with the one
// connection that it keeps open. A transfer has it to itself. A connection that waits longer than its idle
// lifetime, or that the peer closes meanwhile, is closed within a second, so that none holds its
// descriptors for nothing.
class Pool {
 public:
  static Pool& Shared() {
    static Pool& pool = *new Pool;  // Never destroyed: OpenSSL may be gone by then.
    return pool;
  }

  // A lease is held for as long as the handle.
  Multi Take(std::string_view key) {
    std::list<Idle> dropped;
    auto idle = idle_.Lock();
    const Instant oldest = Clock::System().Steady() - kIdleLifetime;
    while (!idle->empty() && idle->back().Since < oldest) dropped.splice(dropped.end(), *idle, --idle->end());
    const auto found = std::ranges::find(*idle, key, &Idle::Key);
    if (found == idle->end()) return Multi(Allocated(Curl::Native().MultiInit()));
    Multi multi = std::move(found->Handle);
    idle->erase(found);
    return multi;
  }

  // `socket` is the connection's, which stays open while it waits here, and with it libcurl.
  void Keep(CurlLease curl, std::string key, Multi multi, os::Socket socket) {
    std::list<Idle> dropped;
    auto idle = idle_.Lock();
    if (std::ranges::count(*idle, key, &Idle::Key) >= kMaxIdlePerHost) return;
    // Unswept, a kept connection could hold its descriptors long past its lifetime.
    if (!sweeping_ && !StartSweeping()) return;
    idle->push_front({std::move(curl), std::move(key), std::move(multi), socket, Clock::System().Steady()});
    if (idle->size() > kMaxIdle) dropped.splice(dropped.end(), *idle, --idle->end());
    kept_.notify_one();
  }

  size_t Count(std::string_view origin) {
    const auto idle = idle_.Lock();
    return std::ranges::count_if(*idle, [&](const Idle& entry) { return entry.Key.starts_with(origin); });
  }

 private:
  struct Idle {
    CurlLease Curl;  // First, so that it outlives the handle.
    std::string Key;
    Multi Handle;
    os::Socket Socket;
    Instant Since;
  };

  // Made once libcurl is bound, which initialises the TLS library.
  Pool() {
    // Registered after the TLS library's own clean-up, so it runs first: no connection is closed after that.
    std::atexit([] {
      CurlLoader::Shared().KeepLoaded();
      Shared().StopSweeping();
    });
  }

  // Begins the sweep, with the first connection to keep, unless the process is out of threads: then that
  // connection is closed, and the next one tries again. Under idle_'s lock.
  bool StartSweeping() {
    try {
      std::thread([this] { Sweep(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    sweeping_ = true;
    return true;
  }

  void Sweep() {
    auto idle = idle_.Lock();
    while (true) {
      kept_.wait(idle, [&] { return stopped_ || !idle->empty(); });
      kept_.wait_for(idle, kSweepInterval, [&] { return stopped_.load(); });
      if (stopped_) return;
      std::list<Idle> dropped = Unusable(*idle);
      if (dropped.empty()) continue;
      idle.unlock();
      {
        const std::lock_guard closing(closing_);
        // Past the start of the exit the TLS library may be gone, and so closing is left to the system.
        if (stopped_) {
          std::ranges::for_each(dropped, [](Idle& entry) { std::ignore = entry.Handle.release(); });
        }
        dropped.clear();
      }
      idle.lock();
    }
  }

  // Those that waited too long and those that the peer closed or broke: an idle connection has nothing to
  // say, so one that can be read from is done.
  static std::list<Idle> Unusable(std::list<Idle>& idle) {
    std::list<Idle> dropped;
    const Instant oldest = Clock::System().Steady() - kIdleLifetime;
    for (auto entry = idle.begin(); entry != idle.end();) {
      const auto next = std::next(entry);
      if (entry->Since < oldest || os::IsReadable(entry->Socket)) dropped.splice(dropped.end(), idle, entry);
      entry = next;
    }
    return dropped;
  }

  void StopSweeping() {
    {
      const auto idle = idle_.Lock();
      stopped_ = true;
    }
    kept_.notify_one();
    const std::lock_guard closing(closing_);  // Waits for connections that are being closed.
  }

  Guarded<std::list<Idle>> idle_;  // Newest first.
  std::condition_variable kept_;
  std::atomic<bool> stopped_ = false;  // Set under idle_'s lock.
  bool sweeping_ = false;              // Under idle_'s lock.
  std::mutex closing_;                 // Held by the sweep while it closes connections.
};

std::string ProxyVariable(std::string_view name) {
  return FirstNonEmpty(os::Getenv(name), os::Getenv(ToLower(name)));
}

std::string ProxyFor(const Client& client, const url::URL& target) {
  if (!client.UseProxy || client.Guard != nullptr || IsLoopbackHost(target.Hostname())) return {};
  return FirstNonEmpty(ProxyVariable(target.Scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY"),
                       ProxyVariable("ALL_PROXY"));
}

HeaderList ListOf(const Headers& headers) {
  HeaderList list;
  const auto append = [&](const std::string& line) {
    list.reset(Allocated(Curl::Native().SlistAppend(list.release(), line.c_str())));
  };
  // To libcurl "Name;" is a header without a value, and "Name:" withdraws one that it would add.
  for (const auto& [name, value] : headers) append(IsBlank(value) ? name + ";" : name + ": " + value);
  for (const std::string own : {"Content-Type", "Expect"}) {
    if (!headers.Has(own)) append(own + ":");
  }
  return list;
}

std::optional<IPAddr> AddressOf(const curl_sockaddr& address) {
  // Where sockaddr_in and sockaddr_in6 hold the address, on every system.
  constexpr size_t kV4At = 4, kV6At = 8;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address.addr);
  if (address.family == AF_INET) return IPAddr::FromV4(std::span<const uint8_t, 4>(bytes + kV4At, 4));
  if (address.family != AF_INET6) return std::nullopt;
  IPAddr v6;
  std::memcpy(v6.Bytes.data(), bytes + kV6At, v6.Bytes.size());
  return v6;
}

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer(CurlLease curl, const Client& client, const url::URL& target, const Request& request)
      : curl_(std::move(curl)),
        guard_(client.Guard),
        stall_timeout_(client.StallTimeout),
        proxy_(ProxyFor(client, target)),
        pool_key_(fmt::format("{} {} {} {} {}", target.Origin(), client.VerifyTLS,
                              reinterpret_cast<uintptr_t>(guard_),
                              reinterpret_cast<uintptr_t>(client.TrustAnchors.data()), proxy_)),
        multi_(Pool::Shared().Take(pool_key_)),
        headers_(ListOf(request.Headers)),
        easy_(Allocated(Curl::Native().EasyInit())) {
    SetConnection(client);
    SetRequest(target, request);
    SetCallbacks();
    if (Curl::Native().MultiAddHandle(multi_.get(), easy_.get()) != CURLM_OK) throw std::bad_alloc();
  }

  ~CurlTransfer() override {
    if (!head_complete_ && (!outcome_ || timed_out_)) CurlLoader::Shared().KeepLoaded();
    Release();
  }

  Result<ResponseHead> ReadHead(const Context& ctx) override {
    TRY(RunUntil(ctx, [&] { return head_complete_; }));
    if (head_complete_) return head_;
    TRY(*outcome_);
    return Error("the server sent no response");
  }

  Result<size_t> Read(const Context& ctx, std::span<char> buffer) override {
    TRY(ctx.Check());
    if (taken_ == received_.size()) {
      received_.clear();
      taken_ = 0;
      const CancelScope wait = stall_timeout_ > 0s ? ctx.WithTimeout(stall_timeout_) : ctx.WithCancel();
      TRY(RunUntil(wait, [&] { return !received_.empty(); }));
      if (received_.empty()) TRY(*outcome_);
    }
    const size_t count = received_.copy(buffer.data(), buffer.size(), taken_);
    taken_ += count;
    return count;
  }

 private:
  template <class T>
  void Set(CURLoption option, T value) {
    Curl::Native().EasySetopt(easy_.get(), option, value);
  }

  void SetConnection(const Client& client) {
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_QUICK_EXIT, 1L);  // Else giving up waits for a name lookup to finish.
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Millis(client.ConnectTimeout)));
    Set(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleLifetime.count()));
    Set(CURLOPT_TCP_KEEPALIVE, 1L);
    Set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(kTcpKeepAlive.count()));
    Set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(kTcpKeepAlive.count()));
    Set(CURLOPT_PROXY, proxy_.c_str());
    Set(CURLOPT_NOPROXY, ProxyVariable("NO_PROXY").c_str());
    Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Set(CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
    Set(CURLOPT_SSL_VERIFYPEER, client.VerifyTLS ? 1L : 0L);
    Set(CURLOPT_SSL_VERIFYHOST, client.VerifyTLS ? 2L : 0L);
    if (!client.TrustAnchors.empty()) {
      // curl copies the blob's bytes, so the struct may go.
      curl_blob anchors{.data = const_cast<char*>(client.TrustAnchors.data()),
                        .len = client.TrustAnchors.size(),
                        .flags = CURL_BLOB_COPY};
      Set(CURLOPT_SSL_OPTIONS, 0L);
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      Set(CURLOPT_CAINFO_BLOB, &anchors);
      Set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
      Set(CURLOPT_PROXY_CAINFO_BLOB, &anchors);
      Set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
      Set(CURLOPT_PROXY_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    }
  }

  void SetRequest(const url::URL& target, const Request& request) {
    Set(CURLOPT_URL, (target.Origin() + ReplaceAll(target.RequestTarget(), " ", "%20")).c_str());
    Set(CURLOPT_PATH_AS_IS, 1L);
    Set(CURLOPT_USERAGENT, "quorvantelisk");
    Set(CURLOPT_HTTPHEADER, headers_.get());
    const std::string& method = request.Method;
    if (method == "HEAD") {
      Set(CURLOPT_NOBODY, 1L);
    } else if (!request.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      body_size_ = static_cast<curl_off_t>(request.Body.size());
      Set(CURLOPT_POSTFIELDSIZE_LARGE, body_size_);
      Set(CURLOPT_COPYPOSTFIELDS, request.Body.data());
    }
    Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  void SetCallbacks() {
    Set(CURLOPT_ERRORBUFFER, error_text_);
    Set(CURLOPT_HEADERDATA, this);
    Set(
        CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t size, void* self) {
          return static_cast<CurlTransfer*>(self)->OnHeadLine({data, size}) ? size : 0;
        });
    Set(CURLOPT_WRITEDATA, this);
    Set(
        CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* self) {
          static_cast<CurlTransfer*>(self)->received_.append(data, size);
          return size;
        });
    if (guard_ == nullptr) return;
    Set(CURLOPT_OPENSOCKETDATA, this);
    Set(
        CURLOPT_OPENSOCKETFUNCTION, +[](void* self, curlsocktype, curl_sockaddr* address) {
          return static_cast<CurlTransfer*>(self)->OpenGuardedSocket(*address);
        });
  }

  curl_socket_t OpenGuardedSocket(const curl_sockaddr& address) {
    const std::optional<IPAddr> ip = AddressOf(address);
    const Status allowed = ip ? guard_(*ip) : Status(kErrNonPublic);
    if (allowed) return socket(address.family, address.socktype, address.protocol);
    refusal_ = allowed.error();
    return CURL_SOCKET_BAD;
  }

  bool OnHeadLine(std::string_view line) {
    head_bytes_ += line.size();
    if (head_bytes_ > kMaxHeadBytes) return false;
    if (head_complete_) return true;
    line = TrimRight(line, "\r\n");
    if (line.starts_with("HTTP/")) {
      const auto [code, reason, found] = Cut(Cut(line, " ").After, " ");
      head_ = {.Status = static_cast<int>(ParseInt(code).value_or(0)), .Reason = std::string(reason)};
    } else if (line.empty()) {
      head_complete_ = head_.Status >= 200;  // An interim response is followed by another.
    } else if (const auto [name, value, found] = Cut(line, ":"); found) {
      head_.Headers.Add(name, Trim(value, " \t"));
    }
    return true;
  }

  // Returns once `ready()` holds or the transfer has its outcome.
  Status RunUntil(const Context& ctx, auto ready) {
    if (outcome_) return {};
    TRY(Drive(ctx, ready));
    if (outcome_) Release();
    return {};
  }

  Status Drive(const Context& ctx, auto ready) {
    const auto wake = ctx.OnDone([multi = multi_.get()] { Curl::Native().MultiWakeup(multi); });
    while (true) {
      TRY(ctx.Check());
      int count = 0;
      TRY(Checked(Curl::Native().MultiPerform(multi_.get(), &count)));
      if (const CURLMsg* done = Curl::Native().MultiInfoRead(multi_.get(), &count)) {
        outcome_ = OutcomeOf(done->data.result);
        timed_out_ = done->data.result == CURLE_OPERATION_TIMEDOUT;
      }
      if (outcome_ || ready()) return {};
      TRY(Checked(Curl::Native().MultiPoll(multi_.get(), nullptr, 0, LongestWaitMs(), nullptr)));
    }
  }

  // Winsock announces room to write only after a send that was refused, and libcurl may stop short of one.
  // Until the body is out, it therefore has to look for itself.
  int LongestWaitMs() const {
    curl_off_t sent = 0;
    Curl::Native().EasyGetinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
    return os::kWindows && sent < body_size_ ? 10 : 60'000;
  }

  static Status Checked(CURLMcode code) {
    if (code != CURLM_OK) return Error(Curl::Native().MultiStrerror(code));
    return {};
  }

  Status OutcomeOf(CURLcode code) const {
    if (code == CURLE_OK) return {};
    // libcurl quotes a URL that it cannot use, and a proxy's may hold a password.
    const std::string_view detail = error_text_;
    const Error error(detail.empty() || detail.contains('@') || detail.contains("://")
                          ? Curl::Native().EasyStrerror(code)
                          : error_text_);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return error.WithKind(kErrDeadlineExceeded);
      case CURLE_COULDNT_RESOLVE_HOST:
        return error.WithKind(kErrNoSuchHost);
      case CURLE_COULDNT_CONNECT:
        return refusal_.value_or(error.WithKind(kErrConnectFailed));
      default:
        return error;
    }
  }

  void Release() {
    if (!multi_) return;
    // A connection that the transfer left open, whose socket the pool watches while it waits.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (outcome_ && outcome_->has_value())
      Curl::Native().EasyGetinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &socket);
    Curl::Native().MultiRemoveHandle(multi_.get(), easy_.get());
    if (socket != CURL_SOCKET_BAD) {
      Pool::Shared().Keep(curl_, pool_key_, std::move(multi_), static_cast<os::Socket>(socket));
    }
    multi_.reset();
  }

  const CurlLease curl_;  // First, so that it outlives the handles.
  const AddressGuard guard_;
  const Duration stall_timeout_;
  const std::string proxy_;
  const std::string pool_key_;
  Multi multi_;
  HeaderList headers_;
  char error_text_[CURL_ERROR_SIZE] = {};
  Easy easy_;

  ResponseHead head_;
  size_t head_bytes_ = 0;
  bool head_complete_ = false;
  std::string received_;
  size_t taken_ = 0;
  std::optional<Error> refusal_;
  std::optional<Status> outcome_;
  bool timed_out_ = false;
  curl_off_t body_size_ = 0;
};

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::Begin(const Client& client, const url::URL& target,
                                                  const Request& request) {
  CurlLease curl = TRY(CurlLoader::Shared().Acquire());
  return std::make_unique<CurlTransfer>(std::move(curl), client, target, request);
}

size_t IdleConnections(std::string_view origin) {
  if (!CurlLoader::Shared().Acquire()) return 0;
  return Pool::Shared().Count(fmt::format("{} ", origin));
}

Result<bool> AcceptsConnections(const Context& ctx, std::string_view address) {
  const CurlLease curl = TRY(CurlLoader::Shared().Acquire());
  // Given up before its outcome, the probe may leave its name lookup running in libcurl.
  const ScopeExit abandoned([&] {
    if (ctx.Done()) CurlLoader::Shared().KeepLoaded();
  });
  const Multi multi = Pool::Shared().Take({});
  const Easy easy(Allocated(Curl::Native().EasyInit()));
  Curl::Native().EasySetopt(easy.get(), CURLOPT_URL, fmt::format("http://{}", address).c_str());
  Curl::Native().EasySetopt(easy.get(), CURLOPT_PROXY, "");
  for (const CURLoption option : {CURLOPT_CONNECT_ONLY, CURLOPT_NOSIGNAL, CURLOPT_QUICK_EXIT}) {
    Curl::Native().EasySetopt(easy.get(), option, 1L);
  }
  if (Curl::Native().MultiAddHandle(multi.get(), easy.get()) != CURLM_OK) throw std::bad_alloc();
  const ScopeExit remove([&] { Curl::Native().MultiRemoveHandle(multi.get(), easy.get()); });
  const auto wake = ctx.OnDone([&] { Curl::Native().MultiWakeup(multi.get()); });
  for (int count = 0; !ctx.Done() && Curl::Native().MultiPerform(multi.get(), &count) == CURLM_OK;) {
    if (const CURLMsg* done = Curl::Native().MultiInfoRead(multi.get(), &count))
      return done->data.result == CURLE_OK;
    if (Curl::Native().MultiPoll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  return false;
}

}  // namespace qv::httpx
