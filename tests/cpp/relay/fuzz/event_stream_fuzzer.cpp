// libFuzzer target for the event-stream body parser: the bytes a server sends on the fallback.
// Nothing may crash, and the frames must not depend on how the body is cut into reads: the body
// is fed whole and then cut at points the input's first bytes choose. Some inputs are put behind
// a filler line that brings the first event close to the bound on pending bytes, so that the
// bound is tried as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "relay_core/src/hex.h"
#include "relay_core/src/transport/sse_frame_parser.h"

namespace {

using namespace kestrune::relay;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

struct Run {
    std::vector<Frame> frames;
    SseFrameParser::Outcome end = SseFrameParser::Outcome::Continue;  // the first other than Continue
};

// Feeds `body` in pieces ending at `cuts` (increasing offsets); the sink refuses the frame
// numbered `refuse_at`, if there is one.
Run feed(std::span<const std::uint8_t> body, const std::vector<std::size_t>& cuts, std::size_t refuse_at) {
    Run run;
    SseFrameParser parser;
    auto sink = [&](Frame&& frame) {
        if (run.frames.size() == refuse_at) return false;
        run.frames.push_back(std::move(frame));
        return true;
    };
    // As the reader does, nothing more is fed once the parser has given up.
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        run.end = parser.feed(body.subspan(start, cut - start), sink);
        if (run.end != SseFrameParser::Outcome::Continue) return run;
        start = cut;
    }
    run.end = parser.feed(body.subspan(start), sink);
    return run;
}

void check_payload(std::span<const std::uint8_t> body) {
    // The frame decoder and the key text decoder read the same hex.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    auto frame = decode_hex_payload(text);
    auto bytes = decode_hex(text);
    if (frame.ok() != bytes.ok() || (frame.ok() && frame.value() != *bytes)) fail("the two hex decoders disagree");
}

}  // namespace

// Filler bytes in front of a padded input: its first event ends near the bound.
constexpr std::size_t kFiller = kMaxPendingEventBytes - 8;

// Input: one byte (its low four bits the cut count N; all four high bits set pads the body with
// kFiller bytes of a line that is no data line), one byte R (the frame the sink refuses, 255 for
// none), N cut bytes, then the body. The cuts fall in the input's own part of the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t cut_count = data[0] & 0x0F;
    const bool padded = (data[0] & 0xF0) == 0xF0;
    const std::size_t refuse_at = data[1] == 0xFF ? SIZE_MAX : data[1];
    if (size < 2 + cut_count) return 0;
    const std::span<const std::uint8_t> input(data + 2 + cut_count, size - 2 - cut_count);

    std::vector<std::uint8_t> storage;
    std::span<const std::uint8_t> body = input;
    const std::size_t offset = padded ? kFiller : 0;
    if (padded) {
        storage.assign(kFiller, 'x');
        storage.insert(storage.end(), input.begin(), input.end());
        body = storage;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < cut_count; ++i) {
        if (input.empty()) break;
        const std::size_t at = offset + data[2 + i] * input.size() / 256;
        if (cuts.empty() || at >= cuts.back()) cuts.push_back(at);
    }
    const Run whole = feed(body, {}, refuse_at);
    const Run split = feed(body, cuts, refuse_at);
    if (whole.frames != split.frames) fail("frames depend on how the body is cut");
    if (whole.end != split.end) fail("the outcome depends on how the body is cut");
    check_payload(input);
    return 0;
}
