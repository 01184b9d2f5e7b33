#pragma once

#include <bit>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace qv::os {

// A shared library that is loaded when it is first needed, so that one which a program seldom calls costs it
// nothing at start. It stays loaded until Unload, or until the process ends; each Load counts, and the
// library goes with the last Unload. Windows programs hold their libraries in themselves: there the library
// is the program, and Unload does nothing.
class Library {
 public:
  // `name` is the library's file name as the system's loader looks it up, such as "libcurl.so.4". Fails
  // with "libcurl.so.4 could not be loaded: ..." where the system lacks it or cannot load it.
  static Result<Library> Load(std::string_view name);

  // The address of the library's `symbol`, or an error that names both.
  Result<void*> Address(const char* symbol) const;

  const std::string& Name() const { return name_; }

  // Lets go of this Load of the library. Nothing that it gave may be used after its last Unload: no
  // function, no data, and no thread of its own may still be running in it.
  void Unload() &&;

 private:
  Library(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

  std::string name_;
  void* handle_ = nullptr;
};

// What `Bind` makes of a library, most often the table of the functions that its caller uses: made once, by
// whichever thread needs it first, and kept until the process ends. A failure is the answer to every later
// call too. `Bind` is a function that returns a Result:
//
//   using Curl = os::Bound<BindLibCurl>;
//   if (!Curl::Get()) return Curl::Get().error();
//   Curl::Native().EasyInit();
//   using Easy = std::unique_ptr<CURL, Curl::FreeWith<&LibCurl::EasyCleanup>>;
template <auto Bind>
class Bound {
 public:
  using Table = typename std::invoke_result_t<decltype(Bind)>::value_type;

  // The table, or why the library could not be loaded or bound.
  static const Result<Table>& Get() {
    static const Result<Table> bound = Bind();
    return bound;
  }

  // Only once Get() has succeeded, which a caller checks before its first call into the library.
  static const Table& Native() { return *Get(); }

  // A deleter of std::unique_ptr that hands what it holds to the table's `Free`.
  template <auto Table::* Free>
  struct FreeWith {
    void operator()(auto* handle) const { (Native().*Free)(handle); }
  };
};

namespace internal {

template <class Function>
Result<Function> AsFunction(Result<void*> address) {
  if (!address) return address.error();
  return std::bit_cast<Function>(*address);
}

template <class Function>
Result<Function> Linked(const Library&, Function function) {
  return function;
}

}  // namespace internal
}  // namespace qv::os

// `function` of the os::Library `library`, typed as the library's own header declares it: a Result of
// `decltype(&function)`. Where the program is linked with the library (on Windows) it is the function itself.
#ifdef _WIN32
#define QV_LIBRARY_FUNCTION(library, function) ::qv::os::internal::Linked((library), &function)
#else
#define QV_LIBRARY_FUNCTION(library, function) \
  ::qv::os::internal::AsFunction<decltype(&function)>((library).Address(#function))
#endif
