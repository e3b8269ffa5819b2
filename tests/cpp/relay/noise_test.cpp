// The Noise NK initiator against the published test vector, and the hex decoder of key texts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "relay_core/src/hex.h"
#include "relay_core/src/noise.h"

namespace kestrune::relay {
namespace {

// A bad hex text in the vector is reported without stopping the test, and an empty Bytes is
// returned so the later comparisons fail with context.
Bytes hex(const std::string& text) {
    auto bytes = decode_hex(text);
    EXPECT_TRUE(bytes.ok()) << text;
    return bytes.ok() ? *bytes : Bytes{};
}

// The published vector is read from the KESTRUNE_RELAY_TEST_DATA folder; a file that does not open
// is reported before parsing.
nlohmann::json load_vector() {
    std::ifstream in(std::string(KESTRUNE_RELAY_TEST_DATA) + "/noise_nk_25519_aesgcm_sha256.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

// The vector fixes the initiator's ephemeral key and prologue, so the first message is
// deterministic and must match byte for byte. The responder's answer must then decrypt to its
// payload, both sides must reach the same handshake hash, and the later messages must match under
// the transport keys.
TEST(NoiseVector, InitiatorReproducesThePublishedTranscript) {
    const auto v = load_vector();
    // Only the one suite this code supports can run the vector.
    ASSERT_EQ(v["protocol_name"], std::string(noise::kProtocolName));
    auto params = noise::parse_params(v["protocol_name"].get<std::string>());
    ASSERT_TRUE(params.ok());
    auto ephemeral = noise::keypair_from_private(hex(v["init_ephemeral"]));
    ASSERT_TRUE(ephemeral.ok());
    const Bytes prologue = hex(v["init_prologue"]);
    auto init = noise::NkInitiator::create(*params, hex(v["init_remote_static"]), prologue, *ephemeral);
    ASSERT_TRUE(init.ok()) << init.error();

    const auto& messages = v["messages"];
    std::array<std::uint8_t, 256> buffer{};
    // write_message returns the number of bytes written into the 256-byte buffer.
    auto written = init->write_message(hex(messages[0]["payload"]), buffer);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(encode_hex(std::span(buffer.data(), *written)), messages[0]["ciphertext"]);

    std::array<std::uint8_t, 256> payload{};
    auto read = init->read_message(hex(messages[1]["ciphertext"]), payload);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(encode_hex(std::span(payload.data(), *read)), messages[1]["payload"]);
    // The hash is compared only after both handshake messages, when it covers the whole
    // transcript.
    EXPECT_EQ(encode_hex(init->handshake_hash()), v["handshake_hash"]);

    // Turning the handshake into transport mode yields separate send and receive cipher states,
    // which the loop below uses.
    auto transport = init->into_transport_mode();
    ASSERT_TRUE(transport.ok());
    // After the handshake the initiator sends the even-numbered messages and receives the odd.
    for (std::size_t i = 2; i < messages.size(); ++i) {
        if (i % 2 == 0) {
            // These messages carry empty associated data, as the vector's transport messages do.
            auto sealed = transport->send.encrypt_with_ad({}, hex(messages[i]["payload"]));
            ASSERT_TRUE(sealed.ok());
            EXPECT_EQ(encode_hex(*sealed), messages[i]["ciphertext"]) << "message " << i;
        } else {
            auto opened = transport->receive.decrypt_with_ad({}, hex(messages[i]["ciphertext"]));
            ASSERT_TRUE(opened.ok()) << opened.error();
            EXPECT_EQ(encode_hex(*opened), messages[i]["payload"]) << "message " << i;
        }
    }
}

// Deriving a public key from the responder's private key must give the key the initiator was given
// as the server's, which shows the vector agrees with the key derivation here.
TEST(NoiseVector, ResponderStaticKeyMatchesItsPrivateKey) {
    const auto v = load_vector();
    auto pair = noise::keypair_from_private(hex(v["resp_static"]));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(encode_hex(pair->public_key), v["init_remote_static"]);
}

// The two-argument create is used here; the error names the length it got, for empty, short, long
// and doubled keys alike.
TEST(NoiseInitiator, RefusesAServerKeyThatIsNot32Bytes) {
    auto params = noise::parse_params(noise::kProtocolName);
    ASSERT_TRUE(params.ok());
    for (std::size_t len : {0u, 31u, 33u, 64u}) {
        Bytes key(len, 7);
        auto init = noise::NkInitiator::create(*params, key);
        ASSERT_FALSE(init.ok());
        EXPECT_EQ(init.error(), "the server public key must be 32 bytes, got " + std::to_string(len));
    }
}

// An answer holds a 32-byte ephemeral key and a 16-byte tag. Under 48 bytes is refused before any
// decryption. Exactly 48 bytes fails at the tag. 48 + 257 is refused because the 257-byte payload
// would not fit the 256-byte buffer, which is checked before the tag. 65536 bytes passes the 65535
// limit.
TEST(NoiseInitiator, RefusesAnswersOfTheWrongShape) {
    auto params = noise::parse_params(noise::kProtocolName);
    auto server = noise::generate_keypair(*params);
    ASSERT_TRUE(server.ok());
    struct Case {
        std::size_t length;
        const char* error;
    };
    for (const Case& c : {Case{0, "message too short"}, Case{47, "message too short"},
                          Case{48, "decryption failed: the tag does not verify"},
                          Case{48 + 257, "payload does not fit its buffer"},
                          Case{65536, "message longer than 65535 bytes"}}) {
        // Each case needs a fresh initiator, because a second write_message is refused, as
        // FirstMessageIs48BytesWithAnEmptyPayload shows.
        auto init = noise::NkInitiator::create(*params, server->public_key);
        ASSERT_TRUE(init.ok());
        std::array<std::uint8_t, 256> buffer{};
        ASSERT_TRUE(init->write_message({}, buffer).ok());
        // A valid point (the server's own key) as the ephemeral, garbage after it.
        Bytes answer(c.length, 0x5A);
        // With a valid point in the first 32 bytes, the longer cases get past reading the key and
        // reach the length and tag checks.
        if (answer.size() >= 32) std::copy(server->public_key.begin(), server->public_key.end(), answer.begin());
        auto read = init->read_message(answer, buffer);
        ASSERT_FALSE(read.ok()) << c.length;
        EXPECT_EQ(read.error(), c.error) << c.length;
    }
}

// An empty payload still carries the 32-byte ephemeral key and a 16-byte tag: 48 bytes. A second
// write is refused because the handshake has moved on to reading.
TEST(NoiseInitiator, FirstMessageIs48BytesWithAnEmptyPayload) {
    auto params = noise::parse_params(noise::kProtocolName);
    auto server = noise::generate_keypair(*params);
    auto init = noise::NkInitiator::create(*params, server->public_key);
    std::array<std::uint8_t, 256> buffer{};
    auto n = init->write_message({}, buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 48u);
    EXPECT_FALSE(init->write_message({}, buffer).ok());
}

// Only the exact name parses: other patterns, other ciphers, a truncated name and extra text are
// all refused.
TEST(NoiseParams, OnlyTheOneSuiteParses) {
    EXPECT_TRUE(noise::parse_params("Noise_NK_25519_AESGCM_SHA256").ok());
    for (const char* name : {"Noise_XX_25519_AESGCM_SHA256", "Noise_NK_25519_ChaChaPoly_SHA256", "Noise_NK_25519",
                             "", "Noise_NK_25519_AESGCM_SHA256_extra"}) {
        EXPECT_FALSE(noise::parse_params(name).ok()) << name;
    }
}

// Two generated private keys must differ, and deriving the public key again from a private key
// must give the same public key.
TEST(GeneratedKeys, AreFreshAndConsistent) {
    auto params = noise::parse_params(noise::kProtocolName);
    auto a = noise::generate_keypair(*params);
    auto b = noise::generate_keypair(*params);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->private_key, b->private_key);
    auto again = noise::keypair_from_private(a->private_key);
    EXPECT_EQ(again->public_key, a->public_key);
}

// An odd length is reported with the length. A bad character is reported at the offset of the pair
// it sits in, so g at offset 10 or 11 gives 10. A '+' may open the first pair and reads as 0 ("+f"
// gives 0f), but '+' second in a pair fails.
TEST(DecodeHex, Table) {
    struct Case {
        std::string text;
        std::string bytes_or_error;  // hex of the bytes, or the error text
        bool ok;
    };
    const std::string upper(64, 'A'), lower(64, 'a');
    const std::vector<Case> cases = {
        {"", "", true},
        {"00ff10", "00ff10", true},
        {"AbCdEf", "abcdef", true},
        {"+f", "0f", true},
        {"+a0b", "0a0b", true},
        {"++", "invalid hex at 0", false},
        {"-1", "invalid hex at 0", false},
        {"1+", "invalid hex at 0", false},
        {"abc", "odd hex length: 3", false},
        {std::string(63, 'a'), "odd hex length: 63", false},
        {"0123456789g12345", "invalid hex at 10", false},
        {"01234567891g2345", "invalid hex at 10", false},
        {"00\xc3\xa9", "invalid hex at 2", false},        // é spans a whole pair
        {"0\xc3\xa9" "0", "invalid hex at 0", false},     // é split across two pairs
    };
    for (const auto& c : cases) {
        auto r = decode_hex(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        // encode_hex writes lowercase, so "AbCdEf" comes back as "abcdef".
        EXPECT_EQ(r.ok() ? encode_hex(*r) : r.error(), c.bytes_or_error) << c.text;
    }
    // Letter case makes no difference to the decoded bytes.
    EXPECT_EQ(*decode_hex(upper), *decode_hex(lower));
}

}  // namespace
}  // namespace kestrune::relay
