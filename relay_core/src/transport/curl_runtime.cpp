#include "relay_core/src/transport/curl_runtime.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace kestrune::relay {
namespace {

struct Readers {
    std::mutex mutex;
    std::condition_variable gone;
    std::list<std::stop_source> running;
};

// Owned by a static that is created after libcurl (and with it OpenSSL) has registered its own
// exit handlers, so it is destroyed before them: no reader is still inside TLS when they run.
struct ReadersAtExit {
    std::shared_ptr<Readers> readers = std::make_shared<Readers>();
    ~ReadersAtExit() {
        std::unique_lock lock(readers->mutex);
        for (auto& stop : readers->running) stop.request_stop();
        readers->gone.wait_for(lock, std::chrono::seconds(2), [&] { return readers->running.empty(); });
    }
};

struct Runtime {
    CURLcode init;
    ReadersAtExit readers;
};

Runtime& runtime() {
    static Runtime instance{curl_global_init(CURL_GLOBAL_DEFAULT), {}};
    return instance;
}

}  // namespace

struct ReaderRegistration::Entry {
    std::shared_ptr<Readers> readers;
    std::list<std::stop_source>::iterator position;
};

Status<RelayTransportError> ensure_curl_runtime() {
    const CURLcode init = runtime().init;
    if (init != CURLE_OK) {
        return err(RelayTransportError::client_build(std::string("libcurl initialisation failed: ") +
                                                     curl_easy_strerror(init)));
    }
    return {};
}

ReaderRegistration ReaderRegistration::enroll(std::stop_source stop) {
    auto readers = runtime().readers.readers;
    std::lock_guard lock(readers->mutex);
    auto position = readers->running.insert(readers->running.end(), std::move(stop));
    return ReaderRegistration(std::make_shared<Entry>(Entry{readers, position}));
}

ReaderRegistration::~ReaderRegistration() {
    if (!entry_) return;
    std::lock_guard lock(entry_->readers->mutex);
    entry_->readers->running.erase(entry_->position);
    entry_->readers->gone.notify_all();
}

}  // namespace kestrune::relay
