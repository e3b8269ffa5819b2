/*
 * Runs an event-stream reader on a detached thread. A libcurl multi handle performs the request,
 * redirects are followed up to a limit, the head's outcome is reported once through a callback,
 * and body bytes pass through a frame parser into the frame channel. Each request is a Transfer,
 * whose header, body and pre-request callbacks move it through phases. run reads the final phase
 * to end, redirect or fail, and finish records how the reader ended.
 */
#include "relay_core/src/transport/sse_frame_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <thread>

#include "relay_core/src/transport/curl_request.h"
#include "relay_core/src/transport/curl_runtime.h"
#include "relay_core/src/transport/event_stream_request.h"
#include "relay_core/src/transport/url_origin.h"

namespace kestrune::relay {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;

// Delivers the head's outcome exactly once; a reader that ends before deciding reports so.
class HeadOnce {
public:
    explicit HeadOnce(SseFrameReader::HeadCallback callback) : callback_(std::move(callback)) {}
    HeadOnce(const HeadOnce&) = delete;
    HeadOnce& operator=(const HeadOnce&) = delete;
    ~HeadOnce() { fail("event stream stopped before its response head"); }

    void succeed() { report({}); }
    void fail(std::string text) { report(err(RelayTransportError::stream_closed(std::move(text)))); }

private:
    // The member is set to null before the call because a moved-from std::function need not be
    // empty; later reports, the destructor's included, then return early.
    void report(Status<RelayTransportError> outcome) {
        if (!callback_) return;
        auto callback = std::move(callback_);
        callback_ = nullptr;
        callback(std::move(outcome));
    }
    SseFrameReader::HeadCallback callback_;
};

// The value of a header line ("Name: value\r\n") when its name is `name` (any case), trimmed.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    // The colon must follow the name at once, so "Location : x" does not match; only the line is
    // lower-cased, so name must be given in lower case.
    if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != name[i]) return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos || last == std::string_view::npos) return std::string();
    return std::string(value.substr(first, last - first + 1));
}

// AwaitingHead until the final head is judged, then Streaming on 2xx, Redirect on a followed 3xx
// and HeadFailed otherwise; Stopped once a stop is requested.
enum class Phase { AwaitingHead, Streaming, Redirect, HeadFailed, Stopped };

// One request of the reader (the first, or one after a redirect), driven by its callbacks.
struct Transfer {
    CURL* easy = nullptr;
    bool require_h2 = false;
    FrameSender* frames = nullptr;
    SseFrameParser* parser = nullptr;
    HeadOnce* head = nullptr;
    std::stop_token stop;

    std::string url;
    Phase phase = Phase::AwaitingHead;
    std::string failure;
    std::string location;  // of the head being received
    std::string redirect_to;

    void fail_head(std::string text) {
        phase = Phase::HeadFailed;
        failure = std::move(text);
    }

    // Judges the head once its last line has arrived; false aborts the transfer.
    bool on_head_complete() {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return true;  // an interim head: the final one follows
        if (code <= 299) {
            long version = 0;
            curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
            // When the client requires HTTP/2, a 2xx head over any other version fails before any
            // body is parsed.
            if (require_h2 && version != CURL_HTTP_VERSION_2_0) {
                fail_head("HTTP/2 not negotiated");
                return false;
            }
            phase = Phase::Streaming;
            head->succeed();
            return true;
        }
        // Only these five codes are followed, and only with a Location header; e.g. a 302 without
        // Location fails as "HTTP status 302".
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        if (redirect && !location.empty()) {
            auto target = resolve_url(url, location);
            if (!target) {
                fail_head("redirect to an unusable location: " + location);
                return false;
            }
            phase = Phase::Redirect;
            redirect_to = std::move(*target);
            // False makes the header callback return 0, which aborts the transfer so run can make
            // the next request.
            return false;
        }
        fail_head("HTTP status " + std::to_string(code));
        return false;
    }

    static size_t header_line(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (t.phase != Phase::AwaitingHead) return length;
        const std::string_view line(data, length);
        try {
            if (line.starts_with("HTTP/")) t.location.clear();  // a new head begins
            if (auto value = header_value(line, "location")) t.location = *value;
            if (line != "\r\n" && line != "\n") return length;
            return t.on_head_complete() ? length : 0;
        } catch (...) {
            t.fail_head("out of memory");
            return 0;
        }
    }

    static size_t body_bytes(char* data, size_t size, size_t count, void* user) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (t.phase != Phase::Streaming) return length;
        try {
            auto deliver = [&](Frame&& frame) {
                // send blocks while the channel is full, which holds up libcurl's reading and so
                // paces the server; a stop or a gone receiver makes it fail, and false then stops
                // the parser.
                return t.frames->send(std::move(frame), t.stop) == FrameSender::SendResult::Sent;
            };
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data), length);
            // Returning 0 rather than length makes libcurl abort the transfer when an event is too
            // long or a frame is refused.
            return t.parser->feed(bytes, deliver) == SseFrameParser::Outcome::Continue ? length : 0;
        } catch (...) {
            return 0;
        }
    }

    // HTTP/2 over TLS counts only when ALPN settled on "h2"; checked before the request is sent.
    static int before_request(void* user, char*, char*, int, int) noexcept {
        auto& t = *static_cast<Transfer*>(user);
        if (negotiated_h2_or_cleartext(t.easy)) return CURL_PREREQFUNC_OK;
        t.phase = Phase::HeadFailed;
        t.failure = "HTTP/2 not negotiated";
        return CURL_PREREQFUNC_ABORT;
    }
};

// Runs one transfer until it ends, the head deadline passes (while no head has arrived) or a stop
// is requested.
void perform(CURLM* multi, Transfer& t, Clock::time_point head_deadline, const char* error_buffer) {
    // The handle is added and removed for each transfer, so one multi handle serves every request
    // of a redirect chain.
    curl_multi_add_handle(multi, t.easy);
    for (;;) {
        int running = 0;
        const CURLMcode status = curl_multi_perform(multi, &running);
        bool done = false;
        CURLcode result = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
        if (t.stop.stop_requested()) {
            t.phase = Phase::Stopped;
            break;
        }
        if (status != CURLM_OK) {
            // After a 2xx head, an error leaves the phase at Streaming, which run treats as the
            // stream ending by itself.
            if (t.phase == Phase::AwaitingHead) t.fail_head(curl_multi_strerror(status));
            break;
        }
        if (done) {
            if (t.phase == Phase::AwaitingHead) {
                t.fail_head(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
            }
            break;
        }
        int wait_ms = 1000;
        if (t.phase == Phase::AwaitingHead) {
            // Rounded up, so a fraction of a millisecond left waits 1 ms instead of 0; e.g. 2400.2
            // ms left polls for 1000 ms, and 400.2 ms left polls for 401 ms.
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(head_deadline - Clock::now());
            if (remaining.count() <= 0) {
                t.fail_head("no response head within 10 s");
                break;
            }
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(remaining.count(), wait_ms));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    curl_multi_remove_handle(multi, t.easy);
}

CurlHeaders request_headers(const std::string* device_token) {
    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list = grown;
    };
    CurlHeaders owner;
    try {
        if (device_token != nullptr) add("Authorization: Bearer " + *device_token);
        add("Accept: text/event-stream");
        add("Cache-Control: no-cache");
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    owner.reset(list);
    return owner;
}

}  // namespace

std::shared_ptr<SseFrameReader> SseFrameReader::create() { return std::make_shared<SseFrameReader>(Private{}); }

void SseFrameReader::launch(ReaderRequest request, FrameSender frames, HeadCallback on_head) {
    try {
        // Enrolled before the thread starts and moved into it, so exit can stop and await this
        // reader for as long as the thread runs.
        auto registration = ReaderRegistration::enroll(stop_);
        std::thread([self = shared_from_this(), registration = std::move(registration), request = std::move(request),
                     frames = std::move(frames), on_head]() mutable {
            self->run(std::move(request), std::move(frames), std::move(on_head));
            // OpenSSL's per-thread state goes now, before the registration that exit waits for.
            OPENSSL_thread_stop();
        }).detach();
    } catch (const std::exception& e) {
        on_head(err(RelayTransportError::stream_closed(std::string("cannot start the reader: ") + e.what())));
        // A reader that never ran counts as not ended by itself, so any end callback is dropped
        // rather than run.
        finish(false);
    }
}

void SseFrameReader::run(ReaderRequest request, FrameSender frames, HeadCallback on_head) {
    // Declared before the try, so it is destroyed after every curl object; a head still undecided
    // at that point is reported as failed.
    HeadOnce head(std::move(on_head));
    bool ended_by_itself = false;
    try {
        const std::stop_token stop = stop_.get_token();
        CurlMulti multi(curl_multi_init());
        if (!multi) throw std::bad_alloc();
        // Wakes a poll in progress when a stop is requested, so the stop is seen at once rather
        // than after up to a second. Declared after multi, so it is destroyed first.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

        const bool require_h2 = request.client->protocol == HttpProtocol::Http2PriorKnowledge;
        // One deadline covers the whole chain: a redirect does not restart the head time-out.
        const auto head_deadline = Clock::now() + HEAD_TIMEOUT;
        std::string url = event_stream_url(request.base_url, request.relay_id);
        auto origin = url_origin(url);
        bool send_token = true;
        SseFrameParser parser;
        // redirects counts the requests after the first: with a limit of N, N+1 requests can be
        // made, and a redirect from the last one fails.
        for (int redirects = 0;; ++redirects) {
            if (!origin) {
                head.fail("cannot parse URL: " + url);
                break;
            }
            CurlHeaders headers = request_headers(send_token ? &request.device_token : nullptr);
            char error_buffer[CURL_ERROR_SIZE];
            CurlEasy easy = new_request(*request.client, url, origin->scheme, headers.get(), error_buffer);
            if (!easy) {
                head.fail("cannot configure the request");
                break;
            }
            // The address of t is the user data of every callback, so t must outlive perform,
            // which removes the handle before returning.
            Transfer t;
            t.url = url;
            t.easy = easy.get();
            t.require_h2 = require_h2;
            t.frames = &frames;
            t.parser = &parser;
            t.head = &head;
            t.stop = stop;
            curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &Transfer::header_line);
            curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
            curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &Transfer::body_bytes);
            curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
            if (require_h2) {
                curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, &Transfer::before_request);
                curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, &t);
            }
            perform(multi.get(), t, head_deadline, error_buffer);

            // Streaming here means the 2xx stream has ended, by its own close, by an error or by
            // the parser; a stop would have set Stopped.
            if (t.phase == Phase::Streaming) {
                ended_by_itself = true;
                break;
            }
            // A stopped transfer breaks without a reason; if its head was still undecided, the
            // HeadOnce destructor fails it.
            if (t.phase == Phase::HeadFailed) head.fail(t.failure);
            if (t.phase != Phase::Redirect) break;
            if (redirects == MAX_REDIRECTS) {
                head.fail("too many redirects");
                break;
            }
            auto next = url_origin(t.redirect_to);
            if (next && next->scheme != "http" && next->scheme != "https") {
                head.fail("redirect to an unsupported scheme: " + next->scheme);
                break;
            }
            // The token goes only where the first request went: never to another host, port
            // or scheme, and not again after the chain has left it once.
            if (next && !(*next == *origin)) send_token = false;
            url = std::move(t.redirect_to);
            origin = std::move(next);
        }
    } catch (const std::exception& e) {
        head.fail(e.what());
    }
    finish(ended_by_itself);
}

// Only requests the stop; the thread ends once perform or a blocked send notices it.
void SseFrameReader::stop() { stop_.request_stop(); }

void SseFrameReader::finish(bool ended_by_itself) {
    std::function<void()> on_end;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        // A stop requested before this point makes the end a stopped one, even when the stream
        // closed first.
        ended_by_itself_ = ended_by_itself && !stop_.stop_requested();
        // The callback is taken out under the lock and called after it, so it may call back into
        // the reader without deadlock.
        if (ended_by_itself_) on_end = std::move(on_end_);
        on_end_ = nullptr;
    }
    if (on_end) on_end();
}

// While the reader runs, stores on_end and replaces any earlier one; after the end, runs it at
// once only if the reader ended by itself.
void SseFrameReader::when_ended(std::function<void()> on_end) {
    {
        std::lock_guard lock(mutex_);
        if (!ended_) {
            on_end_ = std::move(on_end);
            return;
        }
        if (!ended_by_itself_) return;
    }
    on_end();
}

bool SseFrameReader::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

}  // namespace kestrune::relay
