/*
 * Tests the bounded channel from make_frame_channel across threads. A sender blocks while the
 * queue is at capacity, and the receiver takes frames in order with a timeout. Each end learns
 * when the other end is dropped. Every send takes a stop token, so a stop request can also release
 * a blocked sender.
 */
#include "relay_core/src/transport/frame_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kestrune::relay {
namespace {

using namespace std::chrono_literals;

TEST(FrameChannel, DeliversInOrderAndWaitsWhileFull) {
    auto [tx, rx] = make_frame_channel(2);
    std::stop_source never;
    ASSERT_EQ(tx.send({1}, never.get_token()), FrameSender::SendResult::Sent);
    ASSERT_EQ(tx.send({2}, never.get_token()), FrameSender::SendResult::Sent);
    EXPECT_EQ(rx.queued(), 2u);

    std::atomic<bool> third_sent{false};
    // The third send blocks, so it runs on another thread. The 100 ms sleep gives it time to show
    // it has not returned.
    auto sender = std::async(std::launch::async, [&, &tx = tx] {
        auto result = tx.send({3}, never.get_token());
        third_sent = true;
        return result;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third_sent) << "a full channel must make the sender wait";

    Frame frame;
    ASSERT_EQ(rx.receive_for(1s, frame), FrameReceiver::Status::Received);
    EXPECT_EQ(frame, Frame{1});
    // Taking one frame frees a place, so the waiting send completes, and its frame is queued
    // behind frame 2.
    EXPECT_EQ(sender.get(), FrameSender::SendResult::Sent);
    ASSERT_EQ(rx.receive_for(1s, frame), FrameReceiver::Status::Received);
    EXPECT_EQ(frame, Frame{2});
    ASSERT_EQ(rx.receive_for(1s, frame), FrameReceiver::Status::Received);
    EXPECT_EQ(frame, Frame{3});
    EXPECT_EQ(rx.receive_for(10ms, frame), FrameReceiver::Status::TimedOut);
}

TEST(FrameChannel, ASenderWaitingOnAFullChannelEndsWhenTheReceiverGoesOrAStopArrives) {
    {
        // The pair is kept on the heap so one end can be moved out and destroyed while the other
        // thread still uses channel->first.
        auto channel = std::make_unique<std::pair<FrameSender, FrameReceiver>>(make_frame_channel(1));
        std::stop_source never;
        ASSERT_EQ(channel->first.send({1}, never.get_token()), FrameSender::SendResult::Sent);
        auto waiting = std::async(std::launch::async, [&] { return channel->first.send({2}, never.get_token()); });
        std::this_thread::sleep_for(50ms);
        // Drop only the receiving end.
        { FrameReceiver gone = std::move(channel->second); }
        EXPECT_EQ(waiting.get(), FrameSender::SendResult::ReceiverGone);
    }
    {
        auto [tx, rx] = make_frame_channel(1);
        std::stop_source stop;
        ASSERT_EQ(tx.send({1}, stop.get_token()), FrameSender::SendResult::Sent);
        auto waiting = std::async(std::launch::async, [&, &tx = tx] { return tx.send({2}, stop.get_token()); });
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
        EXPECT_EQ(waiting.get(), FrameSender::SendResult::Stopped);
        // A stopped send queues nothing, so only the first frame remains.
        EXPECT_EQ(rx.queued(), 1u);
    }
}

TEST(FrameChannel, ReceiverSeesClosedAfterTheLastFrame) {
    auto channel = std::make_unique<std::pair<FrameSender, FrameReceiver>>(make_frame_channel(4));
    std::stop_source never;
    ASSERT_EQ(channel->first.send({9}, never.get_token()), FrameSender::SendResult::Sent);
    { FrameSender gone = std::move(channel->first); }
    Frame frame;
    EXPECT_EQ(channel->second.receive_for(1s, frame), FrameReceiver::Status::Received);
    EXPECT_EQ(frame, Frame{9});
    // Frames queued before the sender was dropped are still delivered; Closed comes only once the
    // queue is empty.
    EXPECT_EQ(channel->second.receive_for(1s, frame), FrameReceiver::Status::Closed);
}

}  // namespace
}  // namespace kestrune::relay
