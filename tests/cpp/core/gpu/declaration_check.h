// What the declaration tests share: a toolkit header's type spelled with our declarations. Each
// test maps the header's handles and enumerations to ours by specialising Ours; pointers, const
// and function pointer types are rebuilt around them, anything else stays.
#pragma once

namespace kestrune::test {

template <class T>
struct Ours {
    using type = T;
};
template <class T>
using ours_t = typename Ours<T>::type;
template <class T>
struct Ours<T*> {
    using type = ours_t<T>*;
};
template <class T>
struct Ours<const T> {
    using type = const ours_t<T>;
};
template <class R, class... Args>
struct Ours<R (*)(Args...)> {
    using type = ours_t<R> (*)(ours_t<Args>...);
};

}  // namespace kestrune::test

// The text a macro expands to: the versioned name a header maps an API name to.
#define KESTRUNE_TEXT(x) KESTRUNE_TEXT_OF(x)
#define KESTRUNE_TEXT_OF(x) #x
