/*
 * Each piece of state has its own mutex. The connection, its generation and the `connected` flag
 * change together under connection_mutex_, so a check of the generation cannot interleave with an
 * install.
 */
#include "relay_core/src/relay_shared.h"

#include "relay_core/src/connection.h"
#include "relay_core/src/task_handle.h"

namespace kestrune::relay {

std::string_view transport_label(TransportKind kind) {
    switch (kind) {
        case TransportKind::Wss: return "wss";
        case TransportKind::Http2Sse: return "http2-sse";
        case TransportKind::Http1Chunked: return "http1-chunked";
    }
    // Reached only for a value outside the enum, which then reads as "wss".
    return "wss";
}

TransportKind RelayShared::transport_kind() const {
    std::lock_guard lock(kind_mutex_);
    return transport_kind_;
}

void RelayShared::set_transport_kind(TransportKind kind) {
    std::lock_guard lock(kind_mutex_);
    transport_kind_ = kind;
}

std::optional<RelayShared::Clock::time_point> RelayShared::connected_at() const {
    std::lock_guard lock(connected_at_mutex_);
    return connected_at_;
}

void RelayShared::set_connected_at(Clock::time_point t) {
    std::lock_guard lock(connected_at_mutex_);
    connected_at_ = t;
}

bool RelayShared::is_noise_encrypted() const {
    std::lock_guard lock(noise_mutex_);
    return noise_transport_.has_value();
}

void RelayShared::store_noise_transport(noise::TransportState state) {
    std::lock_guard lock(noise_mutex_);
    noise_transport_ = std::move(state);
}

void RelayShared::clear_noise_transport() {
    std::lock_guard lock(noise_mutex_);
    noise_transport_.reset();
}

// fetch_add returns the old value, so the numbers run 1, 2, 3…; 0 is never handed out and stays
// free to mean no connection.
std::uint64_t RelayShared::new_generation() { return next_generation_.fetch_add(1); }

std::shared_ptr<Connection> RelayShared::install(std::uint64_t generation, std::shared_ptr<Connection> connection) {
    std::lock_guard lock(connection_mutex_);
    current_generation_ = generation;
    // After the swap the parameter holds the previous connection, which is returned to the caller.
    std::swap(connection_, connection);
    connected.store(true);
    return connection;
}

void RelayShared::connection_ended(std::uint64_t generation) {
    std::lock_guard lock(connection_mutex_);
    // With connection 1 and then connection 2 installed, the end of connection 1's task calls this
    // with 1 while the current number is 2, so `connected` stays true.
    if (generation == current_generation_) connected.store(false);
}

std::shared_ptr<Connection> RelayShared::take_connection() {
    std::lock_guard lock(connection_mutex_);
    // current_generation_ is left as it is, so the end of the taken connection still clears
    // `connected`.
    return std::exchange(connection_, nullptr);
}

std::shared_ptr<TaskHandle> RelayShared::replace_refresh_task(std::shared_ptr<TaskHandle> handle) {
    std::lock_guard lock(refresh_mutex_);
    // The swap leaves the previous handle in the parameter, which is returned to the caller.
    std::swap(refresh_task_, handle);
    return handle;
}

}  // namespace kestrune::relay
