/*
 * Tests SseFrameParser and decode_hex_payload. Chunks go through feed, and every decoded frame is
 * handed to a callback whose return value says whether to continue. Tables of cases cover
 * data-line trimming and hex decoding, the "\n\n" event separator, and chunk splits at any byte
 * including inside UTF-8 characters. Further tests cover the kMaxPendingEventBytes bound, with and
 * without the separator in the same read, and a callback that refuses a frame. The outcome of each
 * feed call is checked along with the frames it produced.
 */
#include "relay_core/src/transport/sse_frame_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::relay {
namespace {

// A view over the string's own storage with no copy. It is only valid while s lives, which holds
// for each feed call here.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Feeds the chunks in order and collects the frames, as hex text for readable failures.
std::vector<std::string> frames_of(const std::vector<std::string>& chunks, SseFrameParser* parser = nullptr) {
    // With no parser passed, a fresh local one is used, so each call starts from empty state.
    SseFrameParser own;
    SseFrameParser& p = parser ? *parser : own;
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        auto outcome = p.feed(bytes(chunk), [&](Frame&& f) {
            std::string hex;
            // Each byte becomes two lowercase digits, high nibble first: 0x0a gives "0a". Input
            // written as "0a0B" is therefore expected back as "0a0b".
            for (auto b : f) {
                static const char digits[] = "0123456789abcdef";
                hex.push_back(digits[b >> 4]);
                hex.push_back(digits[b & 15]);
            }
            out.push_back(hex);
            // Accepting every frame means a Stopped outcome can only come from the parser itself.
            return true;
        });
        // Every chunk must leave the parser in Continue; a refused or over-long event fails here,
        // at the chunk that caused it.
        EXPECT_EQ(outcome, SseFrameParser::Outcome::Continue);
    }
    return out;
}

struct ChunkCase {
    const char* label;
    std::vector<std::string> chunks;
    std::vector<std::string> frames;
};

TEST(SseFrameParser, CutsEventsAndDecodesDataLines) {
    const ChunkCase cases[] = {
        {"one frame, mixed-case hex", {"data: 0a0B\n\n"}, {"0a0b"}},
        {"white space around the payload", {"data:   ff  \n\n"}, {"ff"}},
        {"tab and carriage return trimmed", {"data: \t01\r\n\n"}, {"01"}},
        {"exactly the prefix is an empty frame", {"data: \n\n"}, {""}},
        {"odd length skipped, next line kept", {"data: abc\ndata: 01\n\n"}, {"01"}},
        {"non-hex pair skipped", {"data: zz\n\ndata: 02\n\n"}, {"02"}},
        {"two data lines, two frames in order", {"data: 01\ndata: 02\n\n"}, {"01", "02"}},
        {"plus and one digit", {"data: +a0b\n\n"}, {"0a0b"}},
        {"plus before a non-digit fails", {"data: +g\n\n"}, {}},
        {"other fields and comments ignored", {"event: x\nid: 3\n: note\ndata:01\nDATA: 01\ndata: 05\n\n"}, {"05"}},
        {"no frame until the separator", {"data: 01\n"}, {}},
        {"CRLF CRLF is not a separator; joined with the next event",
         {"data: 01\r\n\r\n", "data: 02\n\n"},
         {"01", "02"}},
        {"separator split across chunks", {"data: 07\n", "\n"}, {"07"}},
        {"separator split after an empty chunk", {"data: 07\n", "", "\ndata: 08\n\n"}, {"07", "08"}},
        {"payload split mid-hex", {"da", "ta: 0", "a0", "b\n", "\n"}, {"0a0b"}},
        {"three lone line feeds", {"\n\n\n", "\ndata: 09\n\n"}, {"09"}},
        {"many events in one chunk", {"data: 01\n\ndata: 02\n\ndata: 03\n\n"}, {"01", "02", "03"}},
        {"non-breaking space trimmed like white space", {"data: \xc2\xa0" "ff\xe3\x80\x80\n\n"}, {"ff"}},
        {"non-ASCII inside the payload fails", {"data: f\xc3\xa9\n\n"}, {}},
        // A character split across reads stays whole and the event around it is kept.
        {"UTF-8 character split across chunks", {"event: caf\xc3", "\xa9\ndata: 0c\n\n"}, {"0c"}},
        {"invalid UTF-8 in another line does not lose the frame", {"id: \xff\xfe\ndata: 0d\n\n"}, {"0d"}},
        {"UTF-8 white space split across chunks", {"data: \xe2\x80", "\x83" "0e\n\n"}, {"0e"}},
    };
    // Each case gets its own parser via frames_of, so no state leaks between cases.
    for (const auto& c : cases) {
        EXPECT_EQ(frames_of(c.chunks), c.frames) << c.label;
    }
}

TEST(SseFrameParser, SplittingAtEveryByteGivesTheSameFrames) {
    // One body that mixes mixed-case hex, a UTF-8 character in another field, a plus digit, a CRLF
    // CRLF that does not separate, a skipped "zz" line and a leading no-break space.
    const std::string body =
        "data: 0a0B\n\nevent: caf\xc3\xa9\ndata: 01\ndata: +f\r\n\r\ndata: zz\ndata:  \xc2\xa0" "ff\n\n";
    const std::vector<std::string> whole = frames_of({body});
    ASSERT_EQ(whole, (std::vector<std::string>{"0a0b", "01", "0f", "ff"}));
    // The cut runs from 0 to body.size() inclusive, so an empty first chunk and an empty second
    // chunk are both tried.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        EXPECT_EQ(frames_of({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
    }
    std::vector<std::string> single_bytes;
    // One chunk per byte splits every separator and every multi-byte character.
    for (char c : body) single_bytes.emplace_back(1, c);
    EXPECT_EQ(frames_of(single_bytes), whole);
}

TEST(SseFrameParser, RefusesAnEventLongerThanTheBound) {
    SseFrameParser parser;
    auto keep = [](Frame&&) { return true; };
    // 1 MiB of 'x' with no line feed, so nothing can end the event.
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(parser.feed(bytes(mib), keep), SseFrameParser::Outcome::Continue) << i;
    }
    // Eight 1 MiB chunks are expected to fill the bound exactly, so this test assumes
    // kMaxPendingEventBytes is 8 × 2^20.
    EXPECT_EQ(parser.pending_bytes(), kMaxPendingEventBytes);
    // The first byte past the bound is refused, and the pending bytes are dropped to zero.
    EXPECT_EQ(parser.feed(bytes("x"), keep), SseFrameParser::Outcome::EventTooLong);
    EXPECT_EQ(parser.pending_bytes(), 0u);
    // Once refused, nothing more is taken.
    EXPECT_EQ(parser.feed(bytes("data: 01\n\n"), keep), SseFrameParser::Outcome::Stopped);
}

TEST(SseFrameParser, AnEventOfExactlyTheBoundIsAccepted) {
    // "data: " + payload makes an event of exactly the bound; its separator then arrives.
    std::string event = "data: ";
    // The prefix's 6 bytes plus the zeros make exactly kMaxPendingEventBytes bytes before any line
    // feed.
    event.append(kMaxPendingEventBytes - event.size(), '0');
    int frames = 0;
    SseFrameParser parser;
    auto count = [&](Frame&& f) {
        // The bound minus 6 hex digits decode to half as many bytes, which requires an even count.
        EXPECT_EQ(f.size(), (kMaxPendingEventBytes - 6) / 2);
        ++frames;
        return true;
    };
    ASSERT_EQ(parser.feed(bytes(event), count), SseFrameParser::Outcome::Continue);
    ASSERT_EQ(parser.feed(bytes("\n\n"), count), SseFrameParser::Outcome::Continue);
    EXPECT_EQ(frames, 1);

    // One byte more, with the separator in the same chunk, is refused.
    SseFrameParser second;
    // Bound plus one bytes precede the separator, so the limit applies to the event's own bytes
    // even when its separator is in the same chunk.
    EXPECT_EQ(second.feed(bytes(event + "0\n\n"), count), SseFrameParser::Outcome::EventTooLong);
    EXPECT_EQ(frames, 1);
}

TEST(SseFrameParser, AnEventOfExactlyTheBoundIsAcceptedWhenTheReadEndsInsideItsSeparator) {
    // The first line feed is still only possibly the separator's: it is no byte of the event.
    std::string event = "data: ";
    event.append(kMaxPendingEventBytes - event.size(), '0');
    int frames = 0;
    auto count = [&](Frame&&) {
        ++frames;
        return true;
    };
    SseFrameParser parser;
    // The trailing line feed is not counted toward the bound, so the read still continues.
    ASSERT_EQ(parser.feed(bytes(event + "\n"), count), SseFrameParser::Outcome::Continue);
    ASSERT_EQ(parser.feed(bytes("\n"), count), SseFrameParser::Outcome::Continue);
    EXPECT_EQ(frames, 1);

    // One byte more and a line feed is refused all the same.
    SseFrameParser second;
    EXPECT_EQ(second.feed(bytes(event + "0\n"), count), SseFrameParser::Outcome::EventTooLong);
    EXPECT_EQ(frames, 1);
}

TEST(SseFrameParser, ManySmallEventsNeverAccumulate) {
    SseFrameParser parser;
    std::size_t frames = 0;
    // 16 bytes per event, so 4096 events make a 65,536-byte block.
    const std::string event = "data: 00112233\n\n";
    std::string block;
    for (int i = 0; i < 4096; ++i) block += event;  // 64 KiB a chunk
    for (int i = 0; i < 200; ++i) {               // 12.8 MiB in all, more than the bound
        ASSERT_EQ(parser.feed(bytes(block), [&](Frame&&) { return ++frames, true; }),
                  SseFrameParser::Outcome::Continue);
        // Each block ends on a separator, so nothing may carry over between blocks.
        ASSERT_EQ(parser.pending_bytes(), 0u);
    }
    EXPECT_EQ(frames, 200u * 4096u);
}

TEST(SseFrameParser, StopsAtTheFirstRefusedFrame) {
    SseFrameParser parser;
    int offered = 0;
    // The first call gives offered 1 (1 < 2, accepted) and the second gives offered 2 (refused).
    // Frames 03 and 04 are never offered.
    auto refuse_second = [&](Frame&&) { return ++offered < 2; };
    EXPECT_EQ(parser.feed(bytes("data: 01\ndata: 02\ndata: 03\n\ndata: 04\n\n"), refuse_second),
              SseFrameParser::Outcome::Stopped);
    EXPECT_EQ(offered, 2);
}

TEST(DecodeHexPayload, PairsOfDigitsOrPlusAndDigit) {
    struct Case {
        const char* payload;
        bool ok;
        Frame frame;
    };
    // Decoding does no trimming: " 1" fails. A plus must come before a single digit, so "f+" and
    // "++" fail.
    const Case cases[] = {
        {"", true, {}},
        {"00ff7F", true, {0x00, 0xff, 0x7f}},
        {"+0+9+f", true, {0x0, 0x9, 0xf}},
        {"abc", false, {}},
        {"zz", false, {}},
        {"0g", false, {}},
        {"++", false, {}},
        {"-1", false, {}},
        {"f+", false, {}},
        {" 1", false, {}},
        {"\xc3\xa9", false, {}},
    };
    for (const auto& c : cases) {
        auto decoded = decode_hex_payload(c.payload);
        ASSERT_EQ(decoded.ok(), c.ok) << c.payload;
        if (c.ok) {
            EXPECT_EQ(decoded.value(), c.frame) << c.payload;
        } else {
            // Every failure reports the FrameDecode kind and a display text with a fixed prefix.
            EXPECT_EQ(decoded.error().kind, RelayTransportError::Kind::FrameDecode);
            EXPECT_TRUE(decoded.error().display().starts_with("frame decode error: ")) << decoded.error().display();
        }
    }
}

}  // namespace
}  // namespace kestrune::relay
