/*
 * Reads and changes the process environment, and asks the system about the process, its user and
 * its limits. A lookup walks the table that `environ` points to at that moment, without a lock. A
 * change goes through the one Publisher, which builds a whole new table under its mutex and then
 * swaps the pointer, so a reader sees either the old table or the new one, complete. The queries
 * about folders, accounts and limits ask anew at each call and cache nothing.
 */
#include "os/env.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "os/env_name.h"
#include "os/error.h"
#include "os/fs.h"
#include "os/posix/syscall.h"

namespace qv::os {
namespace {

// The size test comes first, so that the index stays in range; the '=' keeps "PATH" from matching
// "PATHEXT=x".
bool Assigns(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

std::span<char* const> Entries() {
  // Loaded once, so that the count and the span belong to the same table even when another thread
  // publishes a new one meanwhile.
  char** table = std::atomic_ref(environ).load();
  size_t count = 0;
  while (table != nullptr && table[count] != nullptr) ++count;
  return {table, count};
}

// The C library, libpq and curl read the environment without a lock, and setenv() frees the table under
// them. So a change publishes a new table, and neither tables nor entries are ever freed.
class Publisher {
 public:
  static Publisher& Instance() {
    // Left undestroyed at exit, since `environ` may still point into its tables while other code
    // shuts down.
    static auto* const instance = new Publisher;
    return *instance;
  }

  void Replace(std::string_view name, std::optional<std::string_view> value) {
    const std::scoped_lock lock(mutex_);
    // A change that changes nothing returns here, which matters because each new table stays in
    // memory for good. LookupEnv takes no lock, so calling it under the mutex cannot deadlock.
    if (LookupEnv(name) == value) return;
    std::vector<char*>& table = tables_.emplace_back();
    for (char* entry : Entries()) {
      // Drops each entry of that name, and the new value goes to the end: setting A to 3 in {A=1,
      // B=2} publishes {B=2, A=3}.
      if (!Assigns(entry, name)) table.push_back(entry);
    }
    if (value) table.push_back(entries_.emplace_back(fmt::format("{}={}", name, *value)).data());
    // Readers find the end by this null, so it must be in place before the store makes the table
    // visible.
    table.push_back(nullptr);
    std::atomic_ref(environ).store(table.data());
  }

 private:
  std::mutex mutex_;
  // A deque does not move its elements when it grows at the end. A short string may keep its
  // characters inside itself, and published tables point at them.
  std::deque<std::string> entries_;
  std::deque<std::vector<char*>> tables_;
};

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  if (!internal::IsVariableName(name)) return std::nullopt;
  for (const std::string_view entry : Entries()) {
    if (Assigns(entry, name)) return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

Status Setenv(std::string_view name, std::string_view value) {
  // A NUL in the value would end the entry early for whoever reads it as a C string.
  if (!internal::IsVariableName(name) || value.contains('\0')) return SystemError(EINVAL, "setenv", name);
  Publisher::Instance().Replace(name, value);
  return {};
}

// For a name that IsVariableName rejects, LookupEnv gives nullopt, which equals the value passed
// here, so Replace leaves the table alone.
void Unsetenv(std::string_view name) { Publisher::Instance().Replace(name, std::nullopt); }

void MirrorToCLibrary(std::string_view /*name*/, const std::optional<std::string>& /*value*/) {}

std::vector<std::string> Environ() {
  const auto entries = Entries();
  return {entries.begin(), entries.end()};
}

std::string TempRoot() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// Empty when no folder qualifies. Mode 0700 passes; 0770 does not, as 0770 & 022 leaves 020.
std::string UserRuntimeDir() {
  std::string dir = Getenv("XDG_RUNTIME_DIR");
  struct stat info{};
  if (dir.empty() || dir.front() != '/' || ::stat(dir.c_str(), &info) != 0) return {};
  // Another user's folder, or one that others may write to, could hold a lock or a socket of theirs.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) return {};
  return dir;
}

Result<std::string> Getwd() {
  std::array<char, PATH_MAX> dir{};
  if (::getcwd(dir.data(), dir.size()) == nullptr) return LastError("getwd");
  return std::string(dir.data());
}

// The working directory belongs to the whole process, so this changes what relative paths mean in
// every thread.
Status Chdir(std::string_view path) {
  const std::string native = TRY(NativePath("chdir", path));
  if (::chdir(native.c_str()) != 0) return LastError("chdir", path);
  return {};
}

Result<std::string> Executable() {
  std::string program = TRY(ReadLink("/proc/self/exe"));
  // The kernel appends this once an upgrade has replaced the file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  return program;
}

Result<std::string> Hostname() {
  // HOST_NAME_MAX leaves out the terminating NUL, hence the extra byte.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) return LastError("hostname");
  return std::string(name.data());
}

std::string MachineArch() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  const std::string_view machine = names.machine;
  if (machine == "x86_64" || machine == "amd64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

Result<std::string> UserName() {
  std::vector<char> storage(size_t{64} * 1024);
  passwd account{};
  passwd* found = nullptr;
  // The error comes back as the result, not in errno, and an unknown id gives 0 with `found` null,
  // hence two checks. The name points into `storage`, so it is copied out before returning.
  const int code = ::getpwuid_r(::getuid(), &account, storage.data(), storage.size(), &found);
  if (code != 0) return SystemError(code, "look up the current user");
  if (found == nullptr) return Errorf("unknown user id {}", ::getuid());
  return std::string(found->pw_name);
}

Result<std::string> HomeDirOf(std::string_view user) {
  std::vector<char> storage(size_t{64} * 1024);
  passwd account{};
  passwd* found = nullptr;
  const std::string name(user);
  const int code = ::getpwnam_r(name.c_str(), &account, storage.data(), storage.size(), &found);
  if (code != 0) return SystemError(code, "look up user " + name);
  if (found == nullptr || found->pw_dir == nullptr) return Errorf("unknown user {}", name);
  return std::string(found->pw_dir);
}

int Getpid() { return ::getpid(); }

size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

// Never lowers the limit, and returns what is in force afterwards, which may be less than
// `wanted`. With soft 1024, hard 4096 and 65536 wanted, a privileged process gets 65536; another
// is refused at first and then gets 4096.
size_t RaiseOpenFileLimit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return OpenFileLimit();
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur)
      raised.rlim_max = raised.rlim_cur;
    // Only a privileged process may raise the hard limit; the others go as far as it.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised.rlim_max = limit.rlim_max;
      raised.rlim_cur = std::min<rlim_t>(raised.rlim_cur, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return OpenFileLimit();
}

size_t LowerOpenFileLimit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted)) {
    // Only the soft limit goes down; the hard one stays, so RaiseOpenFileLimit can undo this
    // without privilege.
    limit.rlim_cur = static_cast<rlim_t>(wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return OpenFileLimit();
}

int CpuCount() {
  cpu_set_t allowed;
  // Counts the CPUs that the caller may run on, so 2 when it is pinned to 2 of 8. The call fails
  // where the kernel's mask outgrows cpu_set_t; then the online CPUs count, and at least 1.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed);
  return std::max(1, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace qv::os
