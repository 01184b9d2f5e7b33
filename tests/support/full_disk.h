#pragma once

#include <cstddef>
#include <string>

namespace qv::test {

// A small folder of its own volume whose room is used up: a write of real bytes there fails as on a full
// disk, while an empty file can still be made. Unmounted on destruction, wherever the code under test has
// moved it meanwhile; where it cannot be unmounted, the test fails. It mounts a size-limited tmpfs, for which
// the tests must run as root; a failure throws, which fails the test.
class FullDisk {
 public:
  explicit FullDisk(size_t bytes = 256 * 1024);
  // Mounted over the existing folder `at`, or the one a link there leads to, which shows what it held again
  // once this goes.
  FullDisk(std::string at, size_t bytes);
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk();

  const std::string& Path() const { return path_; }
  // Gives the room back, as an operator who frees space does.
  void Free();
  // Uses the room up again.
  void Fill();

 private:
  void Mount(size_t bytes);

  std::string path_;
  bool own_folder_ = true;
  // The mounted root, held from the mount on, so that the volume is unmounted even where it has moved.
  int root_ = -1;
};

// `from` mounted over `at` until this goes, as a bind mount: what stands at `at`, a file or a pipe as well as
// a folder, or where a link there leads, then looks as `from` does and cannot be removed or renamed
// meanwhile. For the tests that run as root, as FullDisk is; a failure throws, which fails the test.
// Unmounted wherever it has been moved.
class BindMount {
 public:
  BindMount(const std::string& from, std::string at);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount();

 private:
  std::string at_;
  int root_ = -1;
};

}  // namespace qv::test
