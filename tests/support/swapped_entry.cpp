#include "support/swapped_entry.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/path.h"
#include "os/fs.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

std::string Spare(std::string_view path, std::string_view what) {
  return path::Join(path::Dir(path), fmt::format(".{}.{}.swap", path::Base(path), what));
}

}  // namespace

FedPipe::FedPipe(std::string path, std::string text) : path_(std::move(path)) {
  const proc::Output made = Must(proc::Run(Context::Background(), {"mkfifo", path_}));
  if (made.ExitCode != 0) throw std::runtime_error(fmt::format("mkfifo {}: {}", path_, made.Stderr));
  thread_ = std::thread([this, text = std::move(text)] {
    while (feeding_) {
      // Waits for a reader.
      Result<os::File> writer = os::File::Open(path_, os::Access::kWrite);
      if (!writer) break;
      if (feeding_) writer->Write(text).Ignore();
    }
    done_ = true;
  });
}

FedPipe::~FedPipe() {
  feeding_ = false;
  while (!done_) {
    // A reader that does not wait lets the waiting writer go.
    os::File::OpenBeneath(path::Dir(path_), path::Base(path_)).Ignore();
    std::this_thread::yield();
  }
  thread_.join();
  os::Remove(path_).Ignore();
}

SwappedEntry::SwappedEntry(std::string path, const Contents& contents)
    : path_(std::move(path)),
      next_(Spare(path_, "next")),
      file_(Spare(path_, "file")),
      linked_(outside_.Write("linked", contents.Linked)),
      pipe_(Spare(path_, "pipe"), contents.Piped) {
  Must(os::WriteFile(file_, contents.File));
  Place(file_, /*as_link=*/false);
  thread_ = std::thread([this] {
    while (swapping_) {
      Place(file_, /*as_link=*/false);
      Place(linked_, /*as_link=*/true);
      Place(pipe_.Path(), /*as_link=*/false);
    }
  });
}

SwappedEntry::~SwappedEntry() {
  swapping_ = false;
  thread_.join();
  Place(file_, /*as_link=*/false);
  os::Remove(file_).Ignore();
}

void SwappedEntry::Place(const std::string& spare, bool as_link) const {
  const Status made = as_link ? os::Symlink(spare, next_) : os::HardLink(spare, next_);
  if (!made || !os::Rename(next_, path_)) os::Remove(next_).Ignore();
}

}  // namespace qv::test
