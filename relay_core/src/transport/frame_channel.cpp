/*
 * Implements the bounded frame channel: both ends share one state under a mutex, and every wait
 * sleeps on one condition variable that each push, pop and end-of-life notifies. Each end's
 * destructor marks its end gone, so the other end stops waiting.
 */
#include "relay_core/src/transport/frame_channel.h"

namespace kestrune::relay {

FrameSender::~FrameSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed.notify_all();
}

FrameSender::SendResult FrameSender::send(Frame frame, std::stop_token stop) {
    std::unique_lock lock(state_->mutex);
    // Waits for room or a gone receiver; the stop-token overload returns the predicate's last
    // value, which is false when a stop request woke it.
    const bool room = state_->changed.wait(lock, stop, [&] {
        return !state_->receiver_alive || state_->frames.size() < state_->capacity;
    });
    // Checked before room, so a gone receiver wins even when a stop was also requested.
    if (!state_->receiver_alive) return SendResult::ReceiverGone;
    if (!room) return SendResult::Stopped;
    state_->frames.push_back(std::move(frame));
    state_->changed.notify_all();
    return SendResult::Sent;
}

FrameReceiver::~FrameReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->frames.clear();
    state_->changed.notify_all();
}

FrameReceiver::Status FrameReceiver::receive_for(std::chrono::milliseconds timeout, Frame& out) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return !state_->frames.empty() || !state_->sender_alive; });
    if (state_->frames.empty()) return state_->sender_alive ? Status::TimedOut : Status::Closed;
    out = std::move(state_->frames.front());
    state_->frames.pop_front();
    state_->changed.notify_all();
    return Status::Received;
}

std::size_t FrameReceiver::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames.size();
}

std::pair<FrameSender, FrameReceiver> make_frame_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::FrameChannelState>(capacity);
    return {FrameSender(state), FrameReceiver(state)};
}

}  // namespace kestrune::relay
