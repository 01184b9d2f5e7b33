#include "support/full_disk.h"

#include <stdexcept>

namespace qv::test {

// The full disk is a size-limited tmpfs, which Windows has not got.
FullDisk::FullDisk(size_t) {
  throw std::runtime_error("a full disk is made with tmpfs, which Windows lacks");
}
FullDisk::FullDisk(std::string, size_t) {
  throw std::runtime_error("a full disk is made with tmpfs, which Windows lacks");
}
FullDisk::~FullDisk() = default;
void FullDisk::Fill() {}
void FullDisk::Free() {}

BindMount::BindMount(const std::string&, std::string) {
  throw std::runtime_error("a bind mount is a Linux mount, which Windows lacks");
}
BindMount::~BindMount() = default;

}  // namespace qv::test
