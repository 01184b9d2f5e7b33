#include "os/throw_stack.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::os::internal {
namespace {

thread_local std::array<void*, kMaxStackFrames> last_throw;
thread_local int last_throw_depth = 0;

// The program's own symbol table. Unlike dladdr it knows the functions that are not exported.
struct SymbolTable {
  std::span<const ElfW(Sym)> Symbols;
  const char* Names = nullptr;
};

// The file stays mapped for the life of the process.
SymbolTable MapOwnSymbols() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info{};
  void* mapped = ::fstat(fd, &info) == 0
                     ? ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                     : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) return {};

  const auto* image = static_cast<const char*>(mapped);
  const auto* header = static_cast<const ElfW(Ehdr)*>(mapped);
  const std::span sections(reinterpret_cast<const ElfW(Shdr)*>(image + header->e_shoff), header->e_shnum);
  for (const auto& section : sections) {
    if (section.sh_type != SHT_SYMTAB) continue;
    return {.Symbols = {reinterpret_cast<const ElfW(Sym)*>(image + section.sh_offset),
                        section.sh_size / sizeof(ElfW(Sym))},
            .Names = image + sections[section.sh_link].sh_offset};
  }
  return {};
}

const char* OwnFunctionAt(uintptr_t offset) {
  static const SymbolTable table = MapOwnSymbols();
  for (const auto& symbol : table.Symbols) {
    if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && offset - symbol.st_value < symbol.st_size) {
      return table.Names + symbol.st_name;
    }
  }
  return nullptr;
}

std::string Demangled(const char* name) {
  const std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, nullptr),
                                                        std::free);
  return readable ? readable.get() : name;
}

}  // namespace

void WatchThrows() { last_throw_depth = 0; }

std::span<void* const> LastThrowStack() {
  return std::span(last_throw).first(static_cast<size_t>(last_throw_depth));
}

std::string DescribeFrame(const void* address) {
  // A return address may already belong to the next function; the byte before it is the call.
  const char* call = static_cast<const char*>(address) - 1;
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(call, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0) {
    return fmt::format("{}", address);
  }
  const uintptr_t offset = reinterpret_cast<uintptr_t>(call) - module->l_addr;
  const bool in_program = *module->l_name == '\0';
  const char* name = in_program ? OwnFunctionAt(offset) : info.dli_sname;
  return fmt::format("{} [{}+{:#x}]", name != nullptr ? Demangled(name) : "?", module->l_name, offset);
}

// Stands in for the C++ runtime's entry point of every `throw`, also those inside the standard
// library, and then passes the exception on to it.
[[noreturn]] void RecordThrow(void* object, std::type_info* type,
                              void (*destroy)(void*)) __asm__("__cxa_throw");

void RecordThrow(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const auto runtime_throw = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  last_throw_depth = ::backtrace(last_throw.data(), kMaxStackFrames);
  runtime_throw(object, type, destroy);
  std::abort();
}

}  // namespace qv::os::internal
