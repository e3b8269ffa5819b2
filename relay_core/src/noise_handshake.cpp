/*
 * Runs the client's Noise NK handshake over a WebSocket link: decodes the hex server key, builds
 * the initiator, sends the first message as one binary frame, awaits one answer with a timeout,
 * reads it and stores the resulting transport ciphers in the shared state. Each failure returns at
 * once with the failing step's name prefixed to its error text.
 */
#include "relay_core/src/noise_handshake.h"

#include <openssl/crypto.h>

#include <array>

#include "relay_core/src/noise.h"

namespace kestrune::relay {

namespace {

// The handshake buffer is wiped when the handshake ends, however it ends.
struct HandshakeBuffer {
    // One buffer holds first the outgoing message, then the decrypted answer payload.
    std::array<std::uint8_t, kNoiseMsgBufLen> bytes{};
    ~HandshakeBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

boost::asio::awaitable<Status<std::string>> noise_handshake(WsLink& link, std::string server_pubkey,
                                                           RelayShared& shared) {
    auto params = noise::parse_params(noise::kProtocolName);
    if (!params) co_return err("Noise params: " + params.error());
    auto key = decode_hex(server_pubkey);
    if (!key) co_return err("Invalid server_pubkey: " + key.error());
    auto initiator = noise::NkInitiator::create(*params, *key);
    if (!initiator) co_return err("Noise init: " + initiator.error());

    HandshakeBuffer buffer;
    // An empty payload makes a 48-byte first message.
    auto written = initiator->write_message({}, buffer.bytes);
    if (!written) co_return err("Noise write_message: " + written.error());
    if (auto failure = co_await link.send_binary(Bytes(buffer.bytes.begin(), buffer.bytes.begin() + *written))) {
        co_return err("WS send: " + *failure);
    }

    // Only a Message answer continues; a closed link, an error or the timeout each end the
    // handshake.
    HandshakeAnswer answer = co_await link.next_message(kNoiseAnswerTimeout);
    switch (answer.kind) {
        case HandshakeAnswer::Kind::End: co_return err(std::string("Noise handshake: server closed"));
        case HandshakeAnswer::Kind::Error: co_return err("Noise recv: " + answer.error);
        case HandshakeAnswer::Kind::TimedOut:
            co_return err("Noise recv: timed out after " + std::to_string(kNoiseAnswerTimeout.count()) + " s");
        case HandshakeAnswer::Kind::Message: break;
    }
    auto read = initiator->read_message(answer.payload, buffer.bytes);
    if (!read) co_return err("Noise read_message: " + read.error());
    auto transport = initiator->into_transport_mode();
    if (!transport) co_return err("Noise transport mode: " + transport.error());
    // The transport state is stored only after both messages succeeded, so shared state never
    // holds a half-finished handshake.
    shared.store_noise_transport(std::move(*transport));
    co_return Status<std::string>{};
}

}  // namespace kestrune::relay
