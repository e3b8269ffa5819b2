// libFuzzer target for the Noise handshake's reading of the server's answer. The initiator
// writes its first message with the keys of the published test vector (tests/cpp/relay/data),
// then reads the input as the answer; the vector's own answer is a seed, so mutations of a valid
// answer are tried too. Nothing may crash, a refused answer leaves no transport state to take,
// and an accepted one gives a payload of the message's length less the key and the tag.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "relay_core/src/noise.h"

namespace {

using namespace kestrune::relay;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

constexpr std::array<std::uint8_t, 32> kServerPublic = {
    0x31, 0xe0, 0x30, 0x3f, 0xd6, 0x41, 0x8d, 0x2f, 0x8c, 0x0e, 0x78, 0xb9, 0x1f, 0x22, 0xe8, 0xca,
    0xed, 0x0f, 0xbe, 0x48, 0x65, 0x6d, 0xcf, 0x47, 0x67, 0xe4, 0x83, 0x4f, 0x70, 0x1b, 0x8f, 0x62};
constexpr std::array<std::uint8_t, 32> kEphemeralPrivate = {
    0x89, 0x3e, 0x28, 0xb9, 0xdc, 0x6c, 0xa8, 0xd6, 0x11, 0xab, 0x66, 0x47, 0x54, 0xb8, 0xce, 0xb7,
    0xba, 0xc5, 0x11, 0x73, 0x49, 0xa4, 0x43, 0x9a, 0x6b, 0x05, 0x69, 0xda, 0x97, 0x7c, 0x46, 0x4a};
constexpr std::string_view kPrologue = "John Galt";
constexpr std::string_view kFirstPayload = "Ludwig von Mises";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto params = noise::parse_params(noise::kProtocolName);
    static const auto ephemeral = noise::keypair_from_private(kEphemeralPrivate);
    if (!params || !ephemeral) fail("the fixed keys are refused");
    auto initiator = noise::NkInitiator::create(*params, kServerPublic, bytes_of(kPrologue), *ephemeral);
    if (!initiator) fail("the initiator cannot be made");
    std::array<std::uint8_t, 256> buffer{};
    if (!initiator->write_message(bytes_of(kFirstPayload), buffer)) fail("the first message cannot be written");
    auto read = initiator->read_message({data, size}, buffer);
    if (read && *read != size - noise::kKeyLen - noise::kTagLen) fail("the payload has the wrong length");
    if (read.ok() != initiator->into_transport_mode().ok()) fail("transport state does not follow the answer");
    return 0;
}
