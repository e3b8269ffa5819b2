// The engine's model slot: a reader-writer lock over an optional LoadedModel, shared by every
// call on one engine. A failure while the write lock is held poisons the slot: every later
// call that takes the lock fails instead of reading a half-replaced model.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "kestrune_core/src/loaded_model.h"

namespace kestrune::core {

class ModelSlot {
public:
    static constexpr const char* kPoisoned = "model slot lock poisoned: an earlier call failed while replacing the model";

    class Reader {
    public:
        explicit Reader(ModelSlot& slot) : lock_(slot.lock_), slot_(&slot) {}
        // The lock is held, but the model is not to be trusted.
        bool poisoned() const { return slot_->poisoned_; }
        const std::optional<LoadedModel>& model() const { return slot_->model_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        ModelSlot* slot_;
    };

    class Writer {
    public:
        explicit Writer(ModelSlot& slot)
            : lock_(slot.lock_), slot_(&slot), exceptions_at_start_(std::uncaught_exceptions()) {}
        ~Writer() {
            if (std::uncaught_exceptions() > exceptions_at_start_) slot_->poisoned_ = true;
        }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        bool poisoned() const { return slot_->poisoned_; }
        std::optional<LoadedModel>& model() const { return slot_->model_; }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        ModelSlot* slot_;
        int exceptions_at_start_;
    };

private:
    std::shared_mutex lock_;
    std::optional<LoadedModel> model_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace kestrune::core
