// The bounded channel between an event-stream reader and whoever holds its receiving end.
// Sending waits while the channel is full; it gives up when the receiving end is gone or the
// sender's stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "relay_core/src/transport/sse_frame_parser.h"

namespace kestrune::relay {

inline constexpr std::size_t SSE_CHANNEL_CAPACITY = 64;

namespace detail {
struct FrameChannelState {
    explicit FrameChannelState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::deque<Frame> frames;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

class FrameSender {
public:
    enum class SendResult { Sent, ReceiverGone, Stopped };

    explicit FrameSender(std::shared_ptr<detail::FrameChannelState> state) : state_(std::move(state)) {}
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&&) = delete;
    ~FrameSender();

    // Waits for room, then queues the frame.
    SendResult send(Frame frame, std::stop_token stop);

private:
    std::shared_ptr<detail::FrameChannelState> state_;
};

class FrameReceiver {
public:
    enum class Status { Received, TimedOut, Closed };

    explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> state) : state_(std::move(state)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&&) = delete;
    ~FrameReceiver();

    // Takes the oldest frame, waiting at most `timeout`; Closed once the sender is gone and every
    // frame it sent has been taken.
    Status receive_for(std::chrono::milliseconds timeout, Frame& out);

    std::size_t queued() const;

private:
    std::shared_ptr<detail::FrameChannelState> state_;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel(std::size_t capacity = SSE_CHANNEL_CAPACITY);

}  // namespace kestrune::relay
