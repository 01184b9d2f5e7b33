#include "os/library.h"

#include "os/windows/win32.h"

namespace qv::os {

// The programs are linked statically, so there is nothing to load: the library's functions are the
// program's own, and QV_LIBRARY_FUNCTION takes them as linked.
Result<Library> Library::Load(std::string_view name) {
  return Library(std::string(name), reinterpret_cast<void*>(GetModuleHandleW(nullptr)));
}

Result<void*> Library::Address(const char* symbol) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
  if (address == nullptr) return Errorf("{} could not be loaded: the program lacks {}", name_, symbol);
  return reinterpret_cast<void*>(address);
}

void Library::Unload() && {}

}  // namespace qv::os
