#pragma once
// Process-wide objects: NeverDestroyed, built on first use and never destroyed, and ProcessOnce,
// the result of making something once per process (and per key), kept under one lock.
//
// Objects that hold driver or compiler libraries live in a NeverDestroyed: they must not be
// released by exit handlers, which may run after those libraries have torn themselves down.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <variant>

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
    T* operator->() { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// Whether a failed attempt is kept like a success (every later call gives the same failure) or
// made again by the next call.
enum class OnFailure { Keep, Retry };

// The process's results of make(), one per key, each made by the first call for its key while
// the others wait; later calls return a copy of the kept result. `R` tests true on success
// (Result, Status). The holder lives as long as whatever holds it: a NeverDestroyed keeps it past
// the exit handlers.
template <class R, class Key = std::monostate>
class ProcessOnce {
public:
    explicit ProcessOnce(OnFailure on_failure) : on_failure_(on_failure) {}
    ProcessOnce(const ProcessOnce&) = delete;
    ProcessOnce& operator=(const ProcessOnce&) = delete;

    template <class Make>
    R get(const Key& key, Make&& make) {
        std::lock_guard guard(lock_);
        if (auto kept = made_.find(key); kept != made_.end()) return kept->second;
        R made = std::forward<Make>(make)();
        if (made || on_failure_ == OnFailure::Keep) made_.emplace(key, made);
        return made;
    }
    template <class Make>
    R get(Make&& make) {
        return get(Key{}, std::forward<Make>(make));
    }

private:
    std::mutex lock_;
    const OnFailure on_failure_;
    std::map<Key, R> made_;
};

}  // namespace kestrune
