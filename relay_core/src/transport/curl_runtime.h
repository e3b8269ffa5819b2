// Process-wide libcurl set-up, and the list of running event-stream readers, which are stopped
// and awaited before the process tears down OpenSSL at exit.
#pragma once

#include <memory>
#include <stop_token>

#include "common/result.h"
#include "relay_core/src/transport/relay_transport_error.h"

namespace kestrune::relay {

// Initialises libcurl once per process (thread-safe).
Status<RelayTransportError> ensure_curl_runtime();

// Registration of one running reader thread: it holds the registration while it runs and drops
// it as its last act. At exit every registered reader is asked to stop, and exit waits for them
// (at most two seconds).
class ReaderRegistration {
public:
    ReaderRegistration(ReaderRegistration&&) noexcept = default;
    ReaderRegistration& operator=(ReaderRegistration&&) = delete;
    ~ReaderRegistration();

    static ReaderRegistration enroll(std::stop_source stop);

private:
    struct Entry;
    explicit ReaderRegistration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

}  // namespace kestrune::relay
