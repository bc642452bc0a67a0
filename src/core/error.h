// Errors travel as values: every operation that can fail returns Result<T> or Status.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace zv {

struct Error {
  std::string text;                    // what the user or the log sees
  bool user = false;                   // a userErr: shown unchanged, never logged by the dispatcher
  std::shared_ptr<const Error> cause = nullptr;  // the wrapped error (%w), if any

  // True when this error or any error it wraps is a userErr.
  bool isUser() const {
    for (const Error* e = this; e; e = e->cause.get())
      if (e->user) return true;
    return false;
  }
  // True when this error or one it wraps has exactly this text.
  bool is(std::string_view t) const {
    for (const Error* e = this; e; e = e->cause.get())
      if (e->text == t) return true;
    return false;
  }
  const std::string& what() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// A Russian message shown to the administrator as is.
template <class... A>
std::unexpected<Error> userErr(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Error{fmt::format(f, std::forward<A>(a)...), true});
}
inline Error userError(std::string text) { return Error{std::move(text), true}; }

// Like %w: the new text holds `format` filled with the cause's text in place of "{}",
// and the cause stays recognisable (isUser, is).
inline Error wrap(std::string_view format, const Error& cause) {
  std::string t(format);
  if (auto p = t.find("{}"); p != std::string::npos) t.replace(p, 2, cause.text);
  return Error{std::move(t), false, std::make_shared<const Error>(cause)};
}

}  // namespace zv
