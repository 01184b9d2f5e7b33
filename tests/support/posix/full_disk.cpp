#include "support/full_disk.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"
#include "base/result.h"
#include "os/fs.h"

namespace qv::test {
namespace {

// Why `fd` does not hold the root of a mount (a folder, a file or a pipe), or nothing where it does.
std::string NotAMountRoot(int fd) {
  struct statx st{};
  if (::statx(fd, "", AT_EMPTY_PATH, 0, &st) != 0) return std::strerror(errno);
  if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return "the system does not say where a mount's root is";
  }
  if ((st.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) return "what it names is not the root of a mount";
  return {};
}

// Mounts `what` by `mount` where `at` leads and returns a descriptor of the mounted root, which follows the
// mount wherever the code under test moves it; nothing is opened through it. A mount follows a link at `at`,
// and a descriptor of the link would unmount nothing, so the place is resolved once and both use it. A
// failure throws and leaves nothing mounted.
template <class Mount>
int MountHeld(const std::string& at, std::string_view what, const Mount& mount) {
  const Result<std::string> place = os::RealPath(at);
  if (!place) throw std::runtime_error(fmt::format("cannot mount {} at {}: {}", what, at, place.error()));
  if (mount(place->c_str()) != 0) {
    const int code = errno;
    throw std::runtime_error(
        fmt::format("cannot mount {} at {} (the tests run as root): {}", what, *place, std::strerror(code)));
  }
  const int root = ::open(place->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  std::string fault = root < 0 ? std::strerror(errno) : NotAMountRoot(root);
  if (fault.empty()) return root;
  if (root >= 0) ::close(root);
  if (::umount2(place->c_str(), MNT_DETACH) != 0) {
    fault += fmt::format(", and it could not be unmounted: {}", std::strerror(errno));
  }
  throw std::runtime_error(fmt::format("cannot hold {} mounted at {}: {}", what, *place, fault));
}

// Unmounts the mount whose root `root` holds, wherever it is now, and lets the descriptor go. A mount that
// cannot be unmounted would outlive the test unnoticed, so it fails the test.
void UnmountHeld(int root, std::string_view at) {
  const std::string held = fmt::format("/proc/self/fd/{}", root);
  if (::umount2(held.c_str(), MNT_DETACH) != 0) {
    const int code = errno;
    const Result<std::string> now = os::ReadLink(held);
    ADD_FAILURE() << fmt::format("cannot unmount what was mounted at {} (now {}): {}", at,
                                 now ? *now : "unknown", std::strerror(code));
  }
  ::close(root);
}

}  // namespace

FullDisk::FullDisk(size_t bytes) {
  char pattern[] = "/tmp/qv-full-disk-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make a folder for the full disk");
  path_ = pattern;
  Mount(bytes);
}

FullDisk::FullDisk(std::string at, size_t bytes) : path_(std::move(at)), own_folder_(false) { Mount(bytes); }

void FullDisk::Mount(size_t bytes) {
  const std::string options = fmt::format("size={},mode=0777", bytes);
  try {
    root_ = MountHeld(path_, "a tmpfs for the full disk", [&](const char* place) {
      return ::mount("tmpfs", place, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str());
    });
  } catch (...) {
    if (own_folder_) os::Remove(path_).Ignore();
    throw;
  }
  Fill();
}

FullDisk::~FullDisk() {
  UnmountHeld(root_, path_);
  if (own_folder_) os::Remove(path_).Ignore();
}

void FullDisk::Fill() {
  const std::string filler = path::Join(path_, ".filler");
  for (const size_t size : {size_t{1} << 20, size_t{4096}}) {
    const std::string block(size, 'x');
    while (os::AppendFile(filler, block)) {
    }
  }
}

void FullDisk::Free() { os::Remove(path::Join(path_, ".filler")).Ignore(); }

BindMount::BindMount(const std::string& from, std::string at) : at_(std::move(at)) {
  root_ = MountHeld(
      at_, from, [&](const char* place) { return ::mount(from.c_str(), place, nullptr, MS_BIND, nullptr); });
}

BindMount::~BindMount() { UnmountHeld(root_, at_); }

}  // namespace qv::test
