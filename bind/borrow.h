// Per-object borrow flag: any number of shared borrows, or one exclusive borrow. A borrow that
// cannot be had fails at once; nothing waits. The flag is held for a whole call, also while the
// interpreter lock is released.
#pragma once

#include <atomic>

#include "bind/errors.h"

namespace kestrune::py {

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag& f) : flag_(&f) {}
        Shared(Shared&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        Shared& operator=(Shared&&) = delete;
        ~Shared() {
            if (flag_) flag_->state_.fetch_sub(1, std::memory_order_release);
        }

    private:
        BorrowFlag* flag_;
    };

    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& f) : flag_(&f) {}
        Exclusive(Exclusive&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        Exclusive& operator=(Exclusive&&) = delete;
        ~Exclusive() {
            if (flag_) flag_->state_.store(0, std::memory_order_release);
        }

    private:
        BorrowFlag* flag_;
    };

    Shared borrow_shared() {
        long current = state_.load(std::memory_order_acquire);
        do {
            if (current < 0) throw runtime_error("Already mutably borrowed");
        } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
        return Shared(*this);
    }

    Exclusive borrow_exclusive() {
        long expected = 0;
        if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
            throw runtime_error("Already borrowed");
        }
        return Exclusive(*this);
    }

private:
    std::atomic<long> state_{0};  // -1: exclusive; n >= 0: n shared borrows
};

}  // namespace kestrune::py
