// The state one relay client shares with the tasks it starts: flags and counters read by the
// Python properties, the current connection, the Noise state and the token-refresh handle.
// Every lock here is short and never held while another is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "relay_core/src/noise.h"

namespace kestrune::relay {

enum class TransportKind : std::uint8_t { Wss = 0, Http2Sse = 1, Http1Chunked = 2 };

std::string_view transport_label(TransportKind kind);

class Connection;  // connection.h
class TaskHandle;  // task_handle.h

class RelayShared {
public:
    using Clock = std::chrono::steady_clock;

    // Flags and counters, read by the properties without locks.
    std::atomic<std::uint64_t> bytes_relayed{0};
    std::atomic<std::uint64_t> streams_active{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> needs_reconnect{false};

    TransportKind transport_kind() const;
    void set_transport_kind(TransportKind kind);

    std::optional<Clock::time_point> connected_at() const;
    void set_connected_at(Clock::time_point t);

    bool is_noise_encrypted() const;
    void store_noise_transport(noise::TransportState state);
    // Forgets the Noise state: a later connection that runs no handshake is not encrypted.
    void clear_noise_transport();

    // Each connection attempt draws a number; a background task clears `connected` only while
    // its number is still the current one, so an old connection ending cannot mark a newer one
    // as down.
    std::uint64_t new_generation();
    // Makes `connection` the current one (numbered `generation`) and sets `connected`; returns
    // the previous connection, which the caller closes.
    std::shared_ptr<Connection> install(std::uint64_t generation, std::shared_ptr<Connection> connection);
    // Called by a connection's background task when it ends.
    void connection_ended(std::uint64_t generation);
    // Takes the current connection out (for disconnect). Its end still clears `connected`
    // until a newer connection is installed, so a disconnect cancelled half-way leaves no
    // stale flag once the socket is shut.
    std::shared_ptr<Connection> take_connection();

    // Stores the handle of the running token-refresh task (or none); returns the one before.
    std::shared_ptr<TaskHandle> replace_refresh_task(std::shared_ptr<TaskHandle> handle);

private:
    mutable std::mutex kind_mutex_;
    TransportKind transport_kind_ = TransportKind::Wss;
    mutable std::mutex connected_at_mutex_;
    std::optional<Clock::time_point> connected_at_;
    mutable std::mutex noise_mutex_;
    std::optional<noise::TransportState> noise_transport_;
    std::mutex refresh_mutex_;
    std::shared_ptr<TaskHandle> refresh_task_;

    std::atomic<std::uint64_t> next_generation_{1};
    std::mutex connection_mutex_;
    std::uint64_t current_generation_ = 0;  // 0: none
    std::shared_ptr<Connection> connection_;
};

}  // namespace kestrune::relay
