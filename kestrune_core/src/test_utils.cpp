/*
 * Builds a synthetic GGUF model in memory and saves it to disk. tensor_descriptions lists the
 * llama-layout weights implied by a TestModelConfig. build_test_model serialises the header,
 * metadata and tensor table through Writer, then fills the data section with uniform_test_weight
 * values. write_test_model saves the result, drawing bits from a per-thread Mersenne Twister.
 * Passing a RandomBits callback lets a caller replay the same bits and get an identical file.
 */
#include "kestrune_core/src/test_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include "kestrune_core/src/gguf/gguf.h"

namespace kestrune::core {

namespace {

class Writer {
public:
    template <class T>
    void put(T v) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));  // little-endian host
        out.insert(out.end(), raw, raw + sizeof(T));
    }
    void put_string(const std::string& s) {
        // Strings go out as a 64-bit length followed by the raw bytes, with no terminator.
        put<std::uint64_t>(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    // Rounds the size up with zero bytes: 100 bytes at alignment 32 become 128, while an already
    // aligned size is unchanged.
    void pad_to(std::size_t alignment) { out.resize((out.size() + alignment - 1) / alignment * alignment, 0); }

    std::vector<std::uint8_t> out;
};

struct Description {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
};

std::vector<Description> tensor_descriptions(const TestModelConfig& c) {
    // kv is the key/value width, num_kv_heads times the head size; the defaults give 2 * (64 / 4)
    // = 32, so attn_k and attn_v are [64, 32] innermost first.
    const std::uint64_t hidden = c.hidden_size, kv = std::uint64_t{c.num_kv_heads} * (c.hidden_size / c.num_heads),
                        ffn = c.intermediate_size, vocab = c.vocab_size;
    std::vector<Description> d{{"token_embd.weight", {hidden, vocab}}};
    // Nine tensors per layer, so the defaults describe 1 + 2 * 9 + 2 = 21 tensors.
    for (std::uint32_t layer = 0; layer < c.num_layers; ++layer) {
        const std::string p = "blk." + std::to_string(layer) + ".";
        d.push_back({p + "attn_norm.weight", {hidden}});
        d.push_back({p + "attn_q.weight", {hidden, hidden}});
        d.push_back({p + "attn_k.weight", {hidden, kv}});
        d.push_back({p + "attn_v.weight", {hidden, kv}});
        d.push_back({p + "attn_output.weight", {hidden, hidden}});
        d.push_back({p + "ffn_norm.weight", {hidden}});
        d.push_back({p + "ffn_gate.weight", {hidden, ffn}});
        d.push_back({p + "ffn_up.weight", {hidden, ffn}});
        d.push_back({p + "ffn_down.weight", {ffn, hidden}});
    }
    d.push_back({"output_norm.weight", {hidden}});
    d.push_back({"output.weight", {hidden, vocab}});
    return d;
}

std::uint64_t element_count(const Description& d) {
    std::uint64_t n = 1;
    for (auto x : d.dims) n *= x;
    return n;
}

std::uint32_t thread_random_bits() {
    // thread_local gives each thread its own generator, seeded once, so threads never share
    // generator state.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

}  // namespace

float uniform_test_weight(const RandomBits& bits) {
    for (;;) {
        // bits >> 9 keeps the top 23 bits as the mantissa; under the exponent of 1.0 this yields
        // [1, 2) in steps of 2^-23, and subtracting 1 gives [0, 1).
        const float f = std::bit_cast<float>(0x3F800000u | (bits() >> 9)) - 1.0f;
        const float v = f * 0.2f - 0.1f;
        if (v < 0.1f) return v;
    }
}

std::vector<std::uint8_t> build_test_model(const TestModelConfig& c, const RandomBits& bits) {
    const auto tensors = tensor_descriptions(c);
    Writer w;
    w.put<std::uint32_t>(kGgufMagic);
    w.put<std::uint32_t>(3);
    w.put<std::uint64_t>(tensors.size());
    // This metadata count must equal the put_text and put_u32 calls below: two texts plus six
    // integers.
    w.put<std::uint64_t>(8);

    auto put_text = [&](const char* key, const char* value) {
        w.put_string(key);
        w.put(static_cast<std::uint32_t>(GgufValueType::String));
        w.put_string(value);
    };
    auto put_u32 = [&](const char* key, std::uint32_t value) {
        w.put_string(key);
        w.put(static_cast<std::uint32_t>(GgufValueType::U32));
        w.put(value);
    };
    put_text("general.architecture", "llama");
    put_text("general.name", "kestrune-test-model");
    put_u32("llama.embedding_length", c.hidden_size);
    put_u32("llama.attention.head_count", c.num_heads);
    put_u32("llama.attention.head_count_kv", c.num_kv_heads);
    put_u32("llama.block_count", c.num_layers);
    put_u32("llama.feed_forward_length", c.intermediate_size);
    put_u32("llama.context_length", c.context_length);

    std::uint64_t offset = 0, total = 0;
    for (const auto& t : tensors) {
        w.put_string(t.name);
        w.put<std::uint32_t>(static_cast<std::uint32_t>(t.dims.size()));
        for (auto d : t.dims) w.put<std::uint64_t>(d);
        w.put(static_cast<std::uint32_t>(GgmlType::F32));
        // Offsets count bytes from the start of the data section, with tensors packed back to
        // back: token_embd's 8192 values occupy 0-32767, so blk.0.attn_norm.weight starts at 32768
        // under the defaults.
        w.put<std::uint64_t>(offset);
        offset += element_count(t) * 4;
        total += element_count(t);
    }
    w.pad_to(kDefaultAlignment);
    // The defaults total 90432 values, which is 361728 bytes reserved in one step.
    w.out.reserve(w.out.size() + total * 4);
    // Weights are drawn in table order, so a given sequence of bits always lands in the same
    // tensors.
    for (std::uint64_t i = 0; i < total; ++i) w.put(uniform_test_weight(bits));
    return std::move(w.out);
}

Result<std::string, std::string> write_test_model(const std::string& output_dir) {
    // The system calls would cut the path at the NUL and write somewhere else.
    if (output_dir.find('\0') != std::string::npos) return err(std::string("the path contains a NUL byte"));
    const std::string path = (std::filesystem::path(output_dir) / "test_model.gguf").string();
    const auto bytes = build_test_model(TestModelConfig{}, thread_random_bits);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto os_error = [](int e) { return GgufError::os(e).text(); };
    if (fd < 0) return err(os_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may store fewer bytes than asked; the loop resumes from done, and an EINTR
        // interruption is simply retried.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close can overwrite it.
            const int e = errno;
            ::close(fd);
            return err(os_error(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close is reported too, since it can carry a deferred write error.
    if (::close(fd) != 0) return err(os_error(errno));
    return path;
}

}  // namespace kestrune::core
