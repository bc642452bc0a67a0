// Closed sets of strings (families, modes, types, statuses, levels) as enums. Each enum has a
// table of its strings found by argument-dependent lookup, which the JSON mapping writes and
// reads:
//   enum class NoticeLevel { info, warn, error };
//   constexpr EnumNames<NoticeLevel, 3> enumNames(NoticeLevel) { return {{{info, "info"}, ...}}; }
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zv {

template <class E, size_t N>
using EnumNames = std::array<std::pair<E, std::string_view>, N>;

template <class E>
  requires std::is_enum_v<E>
std::string_view enumString(E v) {
  for (const auto& [e, s] : enumNames(E{}))
    if (e == v) return s;
  return {};
}

// The enumerator written as `s`; none for a string outside the set.
template <class E>
  requires std::is_enum_v<E>
std::optional<E> enumFrom(std::string_view s) {
  for (const auto& [e, name] : enumNames(E{}))
    if (name == s) return e;
  return std::nullopt;
}

}  // namespace zv
