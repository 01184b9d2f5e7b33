/*
 * Sorts C++ types into the kinds that JSON can express, by tests at compile time. The groups
 * overlap: std::string is both Text and List, and std::map both Map and List, so code that
 * branches on them has to ask for Text and Map before List.
 */
#pragma once

// How the JSON templates tell types apart. Nothing here is for callers.

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/clock.h"

namespace qv::json::internal {

template <class T>
inline constexpr bool kIsFixedArray = false;
template <class T, size_t N>
inline constexpr bool kIsFixedArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool kIsNullable = false;
template <class T>
inline constexpr bool kIsNullable<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsNullable<std::shared_ptr<T>> = true;
template <class T>
inline constexpr bool kIsNullable<std::unique_ptr<T>> = true;

// Lets Record test whether T::Fields compiles with a visitor that takes anything. The call
// operator needs no body, because the test never runs it.
struct AnyVisitor {
  void operator()(auto&&...) const;
};

template <class T>
concept Null = std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t>;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !Null<T>;
template <class T>
concept Custom = requires(const T& value) { ToJSON(value); };
template <class T>
concept Record = requires(T& value, AnyVisitor& visitor) { T::Fields(value, visitor); };
template <class T>
concept Map = requires { typename T::mapped_type; };
template <class T>
concept List = requires(const T& list) {
  typename T::value_type;
  list.begin() != list.end();
};

// Looks at the outer type only: a std::vector<X> passes as a List even if X cannot be encoded.
template <class T>
concept Encodable = Null<T> || std::same_as<T, bool> || Integer<T> || std::floating_point<T> || Text<T> ||
                    kIsNullable<T> || std::same_as<T, Time> || Map<T> || List<T> || Record<T> || Custom<T>;

}  // namespace qv::json::internal
