#include <stdexcept>
#include <string>
#include <utility>

#include "support/swapped_entry.h"

namespace qv::test {

// Windows keeps its pipes out of the file system.
FedPipe::FedPipe(std::string path, std::string) : path_(std::move(path)) {
  throw std::runtime_error("a pipe in the file system is made with mkfifo, which Windows lacks");
}
FedPipe::~FedPipe() = default;

}  // namespace qv::test
