#pragma once
// A process-wide object that is built on first use and never destroyed: objects that hold driver or
// compiler libraries must not be released by exit handlers, which may run after those libraries
// have torn themselves down.
#include <memory>
#include <new>
#include <utility>

namespace kestrune {

template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kestrune
