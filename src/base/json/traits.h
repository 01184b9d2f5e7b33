#pragma once

// How the JSON templates tell types apart. Nothing here is for callers.

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "base/clock.h"

namespace qv::json::detail {

template <typename T>
inline constexpr bool kIsNullable = false;
template <typename T>
inline constexpr bool kIsNullable<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsNullable<std::shared_ptr<T>> = true;
template <typename T>
inline constexpr bool kIsNullable<std::unique_ptr<T>> = true;

struct AnyVisitor {
  void operator()(auto&&...) const;
};

template <typename T>
concept Null = std::same_as<T, std::nullptr_t> || std::same_as<T, std::nullopt_t>;
template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;
template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !Null<T>;
template <typename T>
concept Custom = requires(const T& value) { ToJson(value); };
template <typename T>
concept Record = requires(T& value, AnyVisitor& visitor) { T::Fields(value, visitor); };
template <typename T>
concept Map = requires { typename T::mapped_type; };
template <typename T>
concept List = requires(const T& list) {
  typename T::value_type;
  list.begin() != list.end();
};

template <typename T>
concept Encodable = Null<T> || std::same_as<T, bool> || Integer<T> || std::floating_point<T> || Text<T> ||
                    kIsNullable<T> || std::same_as<T, Time> || Map<T> || List<T> || Record<T> || Custom<T>;

}  // namespace qv::json::detail
