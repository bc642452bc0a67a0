// One line per event on standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time.
// Never pass a password, hash, key or token.
#pragma once
#include <string_view>

#include <fmt/core.h>

namespace zv {

void logLine(std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zv
