#include "support/full_disk.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/path.h"
#include "os/fs.h"

namespace qv::test {
namespace {

// A descriptor of the root of what was just mounted at `at`, which follows the mount wherever the code under
// test moves it; nothing is opened through it. Where it cannot be had, the mount goes, and this throws.
int HoldMounted(const std::string& at) {
  const int root = ::open(at.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    const int code = errno;
    ::umount2(at.c_str(), MNT_DETACH);
    throw std::runtime_error(fmt::format("cannot hold what is mounted at {}: {}", at, std::strerror(code)));
  }
  return root;
}

// Unmounts the mount whose root `root` holds, wherever it is now, and lets the descriptor go.
void UnmountHeld(int root) {
  ::umount2(fmt::format("/proc/self/fd/{}", root).c_str(), MNT_DETACH);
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
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    const int code = errno;
    if (own_folder_) os::Remove(path_).Ignore();
    throw std::runtime_error(fmt::format("cannot mount a tmpfs for the full disk (the tests run as root): {}",
                                         std::strerror(code)));
  }
  try {
    root_ = HoldMounted(path_);
  } catch (...) {
    if (own_folder_) os::Remove(path_).Ignore();
    throw;
  }
  Fill();
}

FullDisk::~FullDisk() {
  UnmountHeld(root_);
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
  if (::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error(
        fmt::format("cannot mount {} over {} (the tests run as root): {}", from, at_, std::strerror(errno)));
  }
  root_ = HoldMounted(at_);
}

BindMount::~BindMount() { UnmountHeld(root_); }

}  // namespace qv::test
