#pragma once

#include <cstddef>
#include <string_view>

namespace qv::db {
namespace internal {

// `const&&` keeps the conversion from tying with a member's own constructor template.
struct AnyMember {
  template <class T>
  operator T() const&&;
};

template <class T, class... Members>
consteval size_t CountMembers() {
  if constexpr (requires { T{Members()..., AnyMember()}; }) {
    return CountMembers<T, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

consteval size_t CountNames(std::string_view list) {
  size_t count = 1;
  for (const char c : list) count += c == ',';
  return count;
}

}  // namespace internal

// Calls `visit` once, with all members of a plain struct in the order of their declaration.
template <class T, class Visit>
void VisitMembers(T& record, Visit&& visit) {
  constexpr size_t kCount = internal::CountMembers<T>();
  static_assert(kCount >= 1 && kCount <= 48, "the struct must have 1 to 48 members");

  // A structured binding needs its names spelled out, so each number of members has a branch.
  // clang-format off
#define QV_BIND(...) \
  if constexpr (kCount == internal::CountNames(#__VA_ARGS__)) { auto& [__VA_ARGS__] = record; visit(__VA_ARGS__); }
#define QV_BIND_2(a, b, ...) QV_BIND(a __VA_OPT__(,) __VA_ARGS__) QV_BIND(a, b __VA_OPT__(,) __VA_ARGS__)
#define QV_BIND_4(a, b, c, d, ...) \
  QV_BIND_2(a, b __VA_OPT__(,) __VA_ARGS__) QV_BIND_2(c, d, a, b __VA_OPT__(,) __VA_ARGS__)
#define QV_BIND_8(p, ...) \
  QV_BIND_4(p##0, p##1, p##2, p##3 __VA_OPT__(,) __VA_ARGS__) \
  QV_BIND_4(p##4, p##5, p##6, p##7, p##0, p##1, p##2, p##3 __VA_OPT__(,) __VA_ARGS__)
#define QV_NAMES(p) p##0, p##1, p##2, p##3, p##4, p##5, p##6, p##7
  QV_BIND_8(a)
  QV_BIND_8(b, QV_NAMES(a))
  QV_BIND_8(c, QV_NAMES(a), QV_NAMES(b))
  QV_BIND_8(d, QV_NAMES(a), QV_NAMES(b), QV_NAMES(c))
  QV_BIND_8(e, QV_NAMES(a), QV_NAMES(b), QV_NAMES(c), QV_NAMES(d))
  QV_BIND_8(f, QV_NAMES(a), QV_NAMES(b), QV_NAMES(c), QV_NAMES(d), QV_NAMES(e))
#undef QV_NAMES
#undef QV_BIND_8
#undef QV_BIND_4
#undef QV_BIND_2
#undef QV_BIND
  // clang-format on
}

}  // namespace qv::db
