/*
 * Implements the initiator side of the Noise NK handshake on OpenSSL: X25519 agreement, SHA-256,
 * HMAC-based HKDF and AES-256-GCM with a counter nonce. NkInitiator carries a chaining key ck_ and
 * a handshake hash h_; create seeds both from the protocol name and mixes in the prologue and the
 * responder's static key. Calls must then go write_message, read_message, into_transport_mode, in
 * that order, which step_ enforces. Each DH result feeds mix_key, which replaces the handshake
 * cipher, and every key sent or received is hashed into h_, which also serves as the AEAD
 * associated data. Temporary secrets are wiped with OPENSSL_cleanse once used.
 */
#include "relay_core/src/noise.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace kestrune::relay::noise {

namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path, including early
// error returns.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OPENSSL_cleanse is used because it is not optimised away like a plain memset on memory about to
// die.
void wipe(Key& k) { OPENSSL_cleanse(k.data(), k.size()); }

// Builds both keys from raw bytes; a public key that is not 32 bytes makes the raw-key constructor
// fail, which is reported as an invalid key before any derivation.
Result<Key, std::string> x25519(const Key& private_key, std::span<const std::uint8_t> public_key) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
    if (!own || !peer) return err(std::string("invalid X25519 key"));
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    Key shared{};
    std::size_t len = shared.size();
    // Any failing derive step, or a secret shorter than 32 bytes, ends in one generic error.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != shared.size()) {
        // OpenSSL also refuses a peer key of low order (an all-zero shared secret).
        return err(std::string("Diffie-Hellman failed"));
    }
    return shared;
}

// Hashes the concatenation a || b in one digest; mix_hash relies on this to compute SHA-256(h ||
// data).
Key sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Key out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// HMAC-SHA256 keyed with a 32-byte key; the output is always 32 bytes, so the Key array is filled
// completely.
Key hmac(const Key& key, std::span<const std::uint8_t> data) {
    Key out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// Noise's HKDF with two outputs.
std::pair<Key, Key> hkdf2(const Key& chaining_key, std::span<const std::uint8_t> input_key_material) {
    // temp = HMAC(ck, ikm); out1 = HMAC(temp, 0x01); out2 = HMAC(temp, out1 || 0x02).
    Key temp = hmac(chaining_key, input_key_material);
    const std::uint8_t one = 0x01;
    Key out1 = hmac(temp, {&one, 1});
    // 33 bytes: the 32 bytes of out1 followed by the counter byte 2.
    std::array<std::uint8_t, kKeyLen + 1> second{};
    std::copy(out1.begin(), out1.end(), second.begin());
    second[kKeyLen] = 0x02;
    Key out2 = hmac(temp, second);
    // Only temp is wiped here; the two outputs are returned by value and each caller wipes its
    // copies.
    wipe(temp);
    return {out1, out2};
}

// The counter fills the last 8 bytes most significant byte first: i = 0 takes bits 63..56 into
// nonce[4], so n = 0x0102 gives nonce[10] = 0x01 and nonce[11] = 0x02.
std::array<std::uint8_t, 12> gcm_nonce(std::uint64_t n) {
    std::array<std::uint8_t, 12> nonce{};  // 32 zero bits, then the counter big-endian
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return nonce;
}

}  // namespace

// Splits on every underscore and keeps empty pieces, so "Noise_NK_25519_AESGCM_SHA256" gives five
// parts, while a doubled underscore adds an empty part that fails the count or support check.
Result<Params, std::string> parse_params(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('_', start);
        parts.emplace_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Exactly five parts with the literal prefix Noise; anything else is an invalid name, not an
    // unsupported one.
    if (parts.size() != 5 || parts[0] != "Noise") return err("invalid protocol name: " + std::string(name));
    Params p{parts[1], parts[2], parts[3], parts[4]};
    if (p.pattern != "NK" || p.dh != "25519" || p.cipher != "AESGCM" || p.hash != "SHA256") {
        return err("unsupported protocol: " + std::string(name));
    }
    return p;
}

// Only the private half is wiped; the public key is left as it was.
KeyPair::~KeyPair() {
    wipe(private_key);
}

// The length is checked before OpenSSL sees the bytes, and the private key is copied into the pair
// only after its public key has been derived.
Result<KeyPair, std::string> keypair_from_private(std::span<const std::uint8_t> private_key) {
    if (private_key.size() != kKeyLen) return err(std::string("invalid X25519 private key length"));
    Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    KeyPair pair;
    std::size_t len = pair.public_key.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pair.public_key.data(), &len) <= 0 || len != kKeyLen) {
        return err(std::string("cannot compute the X25519 public key"));
    }
    std::copy(private_key.begin(), private_key.end(), pair.private_key.begin());
    return pair;
}

// The params argument is not read; RAND_priv_bytes returns 1 only on success.
Result<KeyPair, std::string> generate_keypair(const Params&) {
    Key secret{};
    if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        return err(std::string("the random source failed"));
    }
    auto pair = keypair_from_private(secret);
    // The stack secret is wiped on both the success and failure paths, after keypair_from_private
    // has copied it.
    wipe(secret);
    return pair;
}

CipherState::~CipherState() {
    if (key_) wipe(*key_);
}

// Output is the ciphertext followed by the 16-byte tag; GCM ciphertext has the plaintext's length,
// so the tag lands at offset plaintext.size().
Result<Bytes, std::string> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> plaintext) {
    if (!key_) return Bytes(plaintext.begin(), plaintext.end());
    // The counter never reaches UINT64_MAX: that value is refused, not used.
    if (nonce_ == UINT64_MAX) return err(std::string("nonce exhausted"));
    const auto nonce = gcm_nonce(nonce_);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + kTagLen);
    int len = 0;
    int total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return err(std::string("encryption failed"));
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), out.data() + plaintext.size()) !=
            1) {
        return err(std::string("encryption failed"));
    }
    // The nonce advances only after a complete encryption, so a failed call does not consume a
    // counter value.
    ++nonce_;
    return out;
}

// Splits the trailing 16-byte tag from the body, decrypts the body and sets the expected tag
// before the final step, which is where a forged or corrupted message is rejected.
Result<Bytes, std::string> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                                        std::span<const std::uint8_t> ciphertext) {
    if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
    // A message shorter than a tag is refused before the nonce check or any OpenSSL call.
    if (ciphertext.size() < kTagLen) return err(std::string("message too short for its tag"));
    if (nonce_ == UINT64_MAX) return err(std::string("nonce exhausted"));
    const auto nonce = gcm_nonce(nonce_);
    const std::size_t body = ciphertext.size() - kTagLen;
    Bytes out(body);
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_->data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
        // Partially decrypted bytes are wiped before the error is returned, so unauthenticated
        // plaintext never leaves this method.
        OPENSSL_cleanse(out.data(), out.size());
        return err(std::string("decryption failed: the tag does not verify"));
    }
    // The receive counter advances only on a verified message, so a rejected message does not
    // shift later nonces.
    ++nonce_;
    return out;
}

// Rechecks the suite even for parsed Params, because callers can build Params by hand.
Result<NkInitiator, std::string> NkInitiator::create(const Params& params, std::span<const std::uint8_t> responder_static,
                                                     std::span<const std::uint8_t> prologue,
                                                     std::optional<KeyPair> fixed_ephemeral) {
    if (params.pattern != "NK" || params.dh != "25519" || params.cipher != "AESGCM" || params.hash != "SHA256") {
        return err(std::string("unsupported protocol parameters"));
    }
    if (responder_static.size() != kKeyLen) {
        return err("the server public key must be 32 bytes, got " + std::to_string(responder_static.size()));
    }
    NkInitiator st;
    // The protocol name is shorter than the hash: h is the name padded with zeros.
    std::copy(kProtocolName.begin(), kProtocolName.end(), st.h_.begin());
    // The 28-byte protocol name fits in 32 bytes, so h is the zero-padded name and ck starts equal
    // to h.
    st.ck_ = st.h_;
    // The prologue is hashed even when empty: SHA-256(h || "") still changes h, and both sides
    // must do the same.
    st.mix_hash(prologue);
    std::copy(responder_static.begin(), responder_static.end(), st.responder_static_.begin());
    // The responder's static key is hashed as the NK pre-message, binding the handshake to that
    // key before any message is sent.
    st.mix_hash(st.responder_static_);
    st.fixed_ephemeral_ = std::move(fixed_ephemeral);
    return st;
}

// h becomes SHA-256(h || data).
void NkInitiator::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }

// The first HKDF output becomes the new chaining key and the second keys a fresh CipherState with
// its nonce at 0, replacing any earlier handshake cipher.
Status<std::string> NkInitiator::mix_key(std::span<const std::uint8_t> input_key_material) {
    auto [ck, temp_k] = hkdf2(ck_, input_key_material);
    ck_ = ck;
    cipher_ = CipherState(temp_k);
    wipe(ck);
    wipe(temp_k);
    // There is no failing path, so callers discard the status.
    return {};
}

Result<Bytes, std::string> NkInitiator::encrypt_and_hash(std::span<const std::uint8_t> plaintext) {
    // The current h is the associated data; only a successful ciphertext is hashed, so a failure
    // leaves h unchanged.
    auto ciphertext = cipher_.encrypt_with_ad(h_, plaintext);
    if (ciphertext) mix_hash(*ciphertext);
    return ciphertext;
}

Result<Bytes, std::string> NkInitiator::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    auto plaintext = cipher_.decrypt_with_ad(h_, ciphertext);
    // The ciphertext, not the plaintext, is hashed, and only once its tag has verified.
    if (plaintext) mix_hash(ciphertext);
    return plaintext;
}

Result<std::size_t, std::string> NkInitiator::write_message(std::span<const std::uint8_t> payload,
                                                            std::span<std::uint8_t> out) {
    if (step_ != Step::WriteFirst) return err(std::string("not this side's turn to write"));
    // e (32 bytes) plus sealed payload plus tag: an empty payload gives 48 bytes.
    const std::size_t length = kKeyLen + payload.size() + kTagLen;
    // Size checks come before any key is drawn, so an oversized payload costs no randomness.
    if (length > kMaxMessageLen || length > out.size()) return err(std::string("message does not fit its buffer"));
    if (fixed_ephemeral_) {
        ephemeral_ = *fixed_ephemeral_;
    } else {
        // A fresh ephemeral per handshake unless a fixed one was given at create.
        auto fresh = generate_keypair(Params{"NK", "25519", "AESGCM", "SHA256"});
        if (!fresh) return err(fresh.error());
        ephemeral_ = *fresh;
    }
    // e
    mix_hash(ephemeral_.public_key);
    // es
    auto dh = x25519(ephemeral_.private_key, responder_static_);
    if (!dh) return err(dh.error());
    (void)mix_key(*dh);
    wipe(*dh);
    auto sealed = encrypt_and_hash(payload);
    if (!sealed) return err(sealed.error());
    // Layout written: ephemeral public key, then ciphertext and tag.
    std::copy(ephemeral_.public_key.begin(), ephemeral_.public_key.end(), out.begin());
    std::copy(sealed->begin(), sealed->end(), out.begin() + kKeyLen);
    // The step advances only after the full message is written, so a failed write can be retried
    // under the same step.
    step_ = Step::ReadAnswer;
    return length;
}

Result<std::size_t, std::string> NkInitiator::read_message(std::span<const std::uint8_t> message,
                                                           std::span<std::uint8_t> payload_out) {
    if (step_ != Step::ReadAnswer) return err(std::string("not this side's turn to read"));
    // Bounds: at most 65535 bytes and at least 48; the payload is size - 48, so a 48-byte answer
    // carries an empty payload.
    if (message.size() > kMaxMessageLen) return err(std::string("message longer than 65535 bytes"));
    if (message.size() < kKeyLen + kTagLen) return err(std::string("message too short"));
    if (message.size() - kKeyLen - kTagLen > payload_out.size()) {
        return err(std::string("payload does not fit its buffer"));
    }
    // e
    const auto remote_ephemeral = message.first(kKeyLen);
    mix_hash(remote_ephemeral);
    // ee
    auto dh = x25519(ephemeral_.private_key, remote_ephemeral);
    if (!dh) return err(dh.error());
    (void)mix_key(*dh);
    wipe(*dh);
    // The remainder after the 32-byte key is decrypted with the current h as associated data.
    auto payload = decrypt_and_hash(message.subspan(kKeyLen));
    if (!payload) return err(payload.error());
    std::copy(payload->begin(), payload->end(), payload_out.begin());
    step_ = Step::Done;
    return payload->size();
}

Result<TransportState, std::string> NkInitiator::into_transport_mode() {
    if (step_ != Step::Done) return err(std::string("the handshake is not finished"));
    // Split: HKDF of the chaining key with empty input; the first key is the initiator's send key
    // and the second its receive key.
    auto [k1, k2] = hkdf2(ck_, {});
    // The handshake hash is copied out with the ciphers so callers can bind to this session.
    TransportState t{CipherState(k1), CipherState(k2), h_};
    wipe(k1);
    wipe(k2);
    return t;
}

}  // namespace kestrune::relay::noise
