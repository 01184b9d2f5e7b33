#include "os/library.h"

#include <string>
#include <utility>

#include <dlfcn.h>

namespace qv::os {
namespace {

// The loader's last complaint, without the name that it begins with.
std::string LoaderError(std::string_view name) {
  const char* text = ::dlerror();
  if (text == nullptr) return "unknown error";
  const std::string_view reason = text;
  const std::string prefix = fmt::format("{}: ", name);
  return std::string(reason.starts_with(prefix) ? reason.substr(prefix.size()) : reason);
}

}  // namespace

Result<Library> Library::Load(std::string_view name) {
  std::string file(name);
  // The library's own symbols stay out of the program's way, and it binds its own at once, so that a fault
  // of the installation shows here rather than in the middle of a call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Errorf("{} could not be loaded: {}", name, LoaderError(name));
  return Library(std::move(file), handle);
}

Result<void*> Library::Address(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  if (address == nullptr) return Errorf("{} could not be loaded: it lacks {}", name_, symbol);
  return address;
}

void Library::Unload() && {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace qv::os
