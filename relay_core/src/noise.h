// Noise_NK_25519_AESGCM_SHA256, initiator side, on OpenSSL 3 (X25519, AES-256-GCM, SHA-256).
// The initiator knows the responder's static key in advance and has none of its own:
//   <- s   (pre-message)
//   -> e, es
//   <- e, ee
// Error texts are this layer's own; the handshake driver wraps them with the step's name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay_core/src/hex.h"

namespace kestrune::relay::noise {

inline constexpr std::string_view kProtocolName = "Noise_NK_25519_AESGCM_SHA256";
inline constexpr std::size_t kKeyLen = 32;          // X25519 keys, SHA-256 output, AES-256 keys
inline constexpr std::size_t kTagLen = 16;          // AES-GCM tag
inline constexpr std::size_t kMaxMessageLen = 65535;

using Key = std::array<std::uint8_t, kKeyLen>;

// The parts of a protocol name; only the one suite above is implemented.
struct Params {
    std::string pattern, dh, cipher, hash;
};
Result<Params, std::string> parse_params(std::string_view protocol_name);

struct KeyPair {
    Key private_key{};
    Key public_key{};
    ~KeyPair();
    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
};
// A fresh X25519 key pair from the operating system's random source.
Result<KeyPair, std::string> generate_keypair(const Params& params);
// The key pair of a given private key (its public key computed).
Result<KeyPair, std::string> keypair_from_private(std::span<const std::uint8_t> private_key);

// One direction of AES-256-GCM with Noise's 64-bit counter nonce.
class CipherState {
public:
    CipherState() = default;
    explicit CipherState(const Key& key) : key_(key) {}
    ~CipherState();
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;

    bool has_key() const { return key_.has_value(); }
    // Without a key, plaintext passes through unchanged (the Noise rule before the first DH).
    Result<Bytes, std::string> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
    Result<Bytes, std::string> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

private:
    std::optional<Key> key_;
    std::uint64_t nonce_ = 0;
};

// What a finished handshake leaves: one cipher per direction.
struct TransportState {
    CipherState send;
    CipherState receive;
    Key handshake_hash{};
};

class NkInitiator {
public:
    // Fails when the responder's key is not 32 bytes. `fixed_ephemeral` exists for test
    // vectors only; a real handshake draws its ephemeral key at random.
    static Result<NkInitiator, std::string> create(const Params& params, std::span<const std::uint8_t> responder_static,
                                                   std::span<const std::uint8_t> prologue = {},
                                                   std::optional<KeyPair> fixed_ephemeral = std::nullopt);

    // The first message (e, es, then the encrypted payload) written into `out`; its length.
    Result<std::size_t, std::string> write_message(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
    // Reads the answer (e, ee, then the encrypted payload) and decrypts its payload into
    // `payload_out`; the payload's length.
    Result<std::size_t, std::string> read_message(std::span<const std::uint8_t> message,
                                                  std::span<std::uint8_t> payload_out);
    // After both messages: the two transport ciphers.
    Result<TransportState, std::string> into_transport_mode();

    const Key& handshake_hash() const { return h_; }

private:
    NkInitiator() = default;
    void mix_hash(std::span<const std::uint8_t> data);
    Status<std::string> mix_key(std::span<const std::uint8_t> input_key_material);
    Result<Bytes, std::string> encrypt_and_hash(std::span<const std::uint8_t> plaintext);
    Result<Bytes, std::string> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);

    enum class Step { WriteFirst, ReadAnswer, Done };
    Step step_ = Step::WriteFirst;
    Key ck_{}, h_{};
    CipherState cipher_;
    Key responder_static_{};
    std::optional<KeyPair> fixed_ephemeral_;
    KeyPair ephemeral_;
};

}  // namespace kestrune::relay::noise
