// std::expected for clang 14 with libstdc++ 12, which hides its own from that compiler (it
// wants newer concepts support). The fuzz build puts this header in front of every source
// (-include), so core/error.h finds std::expected as g++ does; the panel's build never sees it.
// It covers what the code uses: construction from a value or an unexpected, access, value_or,
// comparison.
#pragma once
#include <expected>
#ifndef __cpp_lib_expected
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that expected<T, E> can tell the two apart even when T and E are
// the same type.
template <class E>
class unexpected {
 public:
  // The constraint keeps this template away from unexpected itself; copies and moves go to the
  // implicit constructors instead of being wrapped once more.
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>, unexpected> &&
           is_constructible_v<E, G>) constexpr explicit unexpected(G&& e)
      : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// E cannot be deduced from the constructor above, which takes its own G, so unexpected(x) needs
// this guide. It takes its argument by value, so a string literal gives unexpected<const char*>,
// which expected then converts to its own E.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// Index 0 of the variant is the value and index 1 the error. Access goes by index, not by type, so
// T and E may be the same.
template <class T, class E>
class expected {
  template <class U>
  static constexpr bool isUnexpected = false;
  template <class G>
  static constexpr bool isUnexpected<unexpected<G>> = true;

 public:
  using value_type = T;
  using error_type = E;

  // Holds a value-initialized T, not an error: a default expected<int, E> is a success with 0.
  constexpr expected() : v_(in_place_index<0>) {}
  // Lets a function return a plain T. Copies, in_place_t and unexpected are excluded so that they
  // reach their own overloads or none; the constructor is explicit where U does not convert to T
  // implicitly.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !isUnexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  // Implicit on purpose of use: "return unexpected(e);" works in a function that returns expected,
  // and G may differ from E as long as E can be built from it.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Requires a value: on an error get_if<0> gives null, and this dereferences it. Test has_value()
  // first, or call value(), which throws instead.
  constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }
  constexpr T& value() & {
    check();
    return **this;
  }
  constexpr const T& value() const& {
    check();
    return **this;
  }
  constexpr T&& value() && {
    check();
    return std::move(**this);
  }
  // The reverse precondition: valid while an error is held, as get_if<1> is null otherwise.
  constexpr E& error() & noexcept { return *get_if<1>(&v_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  // On a temporary the value is moved out, which also lets value_or work with a move-only T.
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

  // An error compares unequal to any plain value, and the has_value() test must come first because
  // *x needs a value. Comparison with an unexpected is left to the next overload.
  template <class U>
  requires(!isUnexpected<U> && !is_same_v<U, expected>) friend constexpr bool operator==(
      const expected& x, const U& v) {
    return x.has_value() && *x == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  void check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  variant<T, E> v_;
};

// A variant cannot hold void, so success is stored as the absence of an error: an empty e_ means
// has_value(), and the default constructor gives success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (e_) throw bad_expected_access<E>(*e_);
  }
  constexpr E& error() & noexcept { return *e_; }
  constexpr const E& error() const& noexcept { return *e_; }
  constexpr E&& error() && noexcept { return std::move(*e_); }

 private:
  optional<E> e_;
};

}  // namespace std
#endif
