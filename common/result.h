// Result<T, E>: a value or an error, the way failures travel inside the core.
// Exceptions appear only at the Python boundary (bind/).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrune {

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing but can fail.
template <class E>
class [[nodiscard]] Status {
public:
    Status() = default;
    template <class E2>
    Status(Err<E2> e) : error_(E(std::move(e.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace kestrune

// One-line propagation where a caller only passes an error up unchanged.
//   KESTRUNE_TRY(status_or_result);          returns its error from the enclosing function
//   KESTRUNE_TRY_ASSIGN(auto x, result);     declares (or, without `auto`, assigns) x from its
//                                            value, or returns its error
// The enclosing function returns a Result or Status whose error type the error converts to.
#define KESTRUNE_TRY(expr)                                                         \
    do {                                                                           \
        if (auto kestrune_try_ = (expr); !kestrune_try_) {                         \
            return ::kestrune::err(std::move(kestrune_try_).error());              \
        }                                                                          \
    } while (false)

#define KESTRUNE_TRY_CONCAT_(a, b) a##b
#define KESTRUNE_TRY_NAME_(n) KESTRUNE_TRY_CONCAT_(kestrune_try_, n)
#define KESTRUNE_TRY_ASSIGN(target, expr) KESTRUNE_TRY_ASSIGN_(target, expr, KESTRUNE_TRY_NAME_(__COUNTER__))
#define KESTRUNE_TRY_ASSIGN_(target, expr, tmp)                                    \
    auto tmp = (expr);                                                             \
    if (!tmp) return ::kestrune::err(std::move(tmp).error());                      \
    target = std::move(tmp).value()
