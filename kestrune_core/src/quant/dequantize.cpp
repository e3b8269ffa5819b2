/*
 * Decodes GGML tensor bytes into floats on the host. Each supported type has one kCodecs entry
 * that pairs its block layout with a decoder writing one whole block, and find_codec looks entries
 * up by type. source_codec checks that the bytes hold enough whole blocks for n elements before
 * any work is done. dequantize runs that check before allocating, then calls dequantize_into,
 * which decodes whole blocks in place and finishes a short last block through scratch. F32 and F16
 * skip the per-block decoders and are copied or converted in bulk.
 */
#include "kestrune_core/src/quant/dequantize.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/checked.h"
#include "kestrune_core/src/quant/blocks.h"
#include "kestrune_core/src/quant/half.h"
#include "kestrune_core/src/quant/k_scales.h"

namespace kestrune::core {

namespace {

// Copies sizeof(Block) raw bytes into the struct, so field positions are exactly those pinned by
// the static_asserts in blocks.h.
template <class Block>
Block load_block(const std::uint8_t* p) {
    Block b;
    std::memcpy(&b, p, sizeof b);  // the file's bytes need not be aligned
    return b;
}

// Each decoder writes the whole block into x (block-sized scratch when the tail is short).
void decode_f32(const std::uint8_t* p, float* x) { std::memcpy(x, p, 4); }

void decode_f16(const std::uint8_t* p, float* x) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    *x = half_to_float(h);
}

// Each of the 16 qs bytes holds two elements: the low nibble is element j and the high nibble is
// element j + 16. Their fifth bits are bits j and j + 16 of qh. Values 0..31 minus 16 give
// -16..15, scaled by d. Example: qs[0] = 0x3A, qh bit 0 set and bit 16 clear: lo = (10 | 16) - 16
// = 10 and hi = 3 - 16 = -13.
void decode_q5_0(const std::uint8_t* p, float* x) {
    const auto b = load_block<BlockQ5_0>(p);
    const float d = half_to_float(b.d);
    std::uint32_t qh;
    // Reads the four qh bytes as one 32-bit word, so the fifth bit of any element 0..31 is a
    // single shift.
    std::memcpy(&qh, b.qh, 4);
    for (int j = 0; j < 16; ++j) {
        const int lo = ((b.qs[j] & 0x0F) | (((qh >> j) & 1u) << 4)) - 16;
        const int hi = ((b.qs[j] >> 4) | (((qh >> (j + 16)) & 1u) << 4)) - 16;
        x[j] = static_cast<float>(lo) * d;
        x[j + 16] = static_cast<float>(hi) * d;
    }
}

// Each element is its signed byte times the block's one scale d.
void decode_q8_0(const std::uint8_t* p, float* x) {
    const auto b = load_block<BlockQ8_0>(p);
    const float d = half_to_float(b.d);
    for (int i = 0; i < 32; ++i) x[i] = static_cast<float>(b.qs[i]) * d;
}

// Q4_K and Q5_K share their layout of scales; Q5_K adds a fifth bit per element from qh.
template <class Block, bool kFifthBit>
void decode_k4_k5(const std::uint8_t* p, float* x) {
    // The 256 values are handled as 4 chunks of 64, each reading 32 qs bytes. Low nibbles give
    // elements 64c..64c+31 with sub-block 2c's scale and minimum, and high nibbles give
    // 64c+32..64c+63 with sub-block 2c+1's. Each value is d*scale*q - dmin*min.
    const auto b = load_block<Block>(p);
    const float d = half_to_float(b.d), dmin = half_to_float(b.dmin);
    for (int c = 0; c < 4; ++c) {
        const KSubBlockScale s1 = k_sub_block_scale(b.scales, 2 * c);
        const KSubBlockScale s2 = k_sub_block_scale(b.scales, 2 * c + 1);
        const float d1 = d * static_cast<float>(s1.scale), min1 = dmin * static_cast<float>(s1.min);
        const float d2 = d * static_cast<float>(s2.scale), min2 = dmin * static_cast<float>(s2.min);
        const std::uint8_t* qs = b.qs + 32 * c;
        for (int l = 0; l < 32; ++l) {
            int lo = qs[l] & 0x0F, hi = qs[l] >> 4;
            if constexpr (kFifthBit) {
                // For Q5_K, bit 2c of qh[l] adds 16 to the low value and bit 2c+1 adds 16 to the
                // high value, widening q from 0..15 to 0..31.
                lo += 16 * ((b.qh[l] >> (2 * c)) & 1);
                hi += 16 * ((b.qh[l] >> (2 * c + 1)) & 1);
            }
            x[64 * c + l] = d1 * static_cast<float>(lo) - min1;
            x[64 * c + 32 + l] = d2 * static_cast<float>(hi) - min2;
        }
    }
}

// Two halves of 128 values, each using 64 ql bytes, 32 qh bytes and 8 signed scales. For each l,
// four 6-bit values take their low 4 bits from the nibbles of L[l] and L[l+32] and their top 2
// bits from successive bit pairs of H[l], minus 32. Every 16 outputs share one scale: for l = 20,
// s = 1, so y[20], y[52], y[84] and y[116] use S[1], S[3], S[5] and S[7].
void decode_q6_k(const std::uint8_t* p, float* x) {
    const auto b = load_block<BlockQ6K>(p);
    const float d = half_to_float(b.d);
    for (int h = 0; h < 2; ++h) {
        const std::uint8_t* L = b.ql + 64 * h;
        const std::uint8_t* H = b.qh + 32 * h;
        const std::int8_t* S = b.scales + 8 * h;
        float* y = x + 128 * h;
        for (int l = 0; l < 32; ++l) {
            const int s = l / 16;
            const int q1 = ((L[l] & 0x0F) | ((H[l] & 3) << 4)) - 32;
            const int q2 = ((L[l + 32] & 0x0F) | (((H[l] >> 2) & 3) << 4)) - 32;
            const int q3 = ((L[l] >> 4) | (((H[l] >> 4) & 3) << 4)) - 32;
            const int q4 = ((L[l + 32] >> 4) | (((H[l] >> 6) & 3) << 4)) - 32;
            y[l] = (d * static_cast<float>(S[s])) * static_cast<float>(q1);
            y[l + 32] = (d * static_cast<float>(S[s + 2])) * static_cast<float>(q2);
            y[l + 64] = (d * static_cast<float>(S[s + 4])) * static_cast<float>(q3);
            y[l + 96] = (d * static_cast<float>(S[s + 6])) * static_cast<float>(q4);
        }
    }
}

// decode writes exactly layout.elements floats from layout.bytes source bytes.
struct Codec {
    GgmlType type;
    BlockLayout layout;
    void (*decode)(const std::uint8_t*, float*);
};

constexpr Codec kCodecs[] = {
    {GgmlType::F32, {1, 4}, decode_f32},
    {GgmlType::F16, {1, 2}, decode_f16},
    {GgmlType::Q5_0, {kQ5_0BlockValues, sizeof(BlockQ5_0)}, decode_q5_0},
    {GgmlType::Q8_0, {kQ8_0BlockValues, sizeof(BlockQ8_0)}, decode_q8_0},
    {GgmlType::Q4K, {kKBlockValues, sizeof(BlockQ4K)}, decode_k4_k5<BlockQ4K, false>},
    {GgmlType::Q5K, {kKBlockValues, sizeof(BlockQ5K)}, decode_k4_k5<BlockQ5K, true>},
    {GgmlType::Q6K, {kKBlockValues, sizeof(BlockQ6K)}, decode_q6_k},
};

// Linear search. It returns null for any type without a kCodecs entry, such as Q4_0.
const Codec* find_codec(GgmlType type) {
    for (const auto& c : kCodecs) {
        if (c.type == type) return &c;
    }
    return nullptr;
}

// The codec of a type whose n elements the bytes hold whole.
Result<const Codec*, QuantError> source_codec(std::span<const std::uint8_t> bytes, GgmlType type, std::size_t n) {
    const Codec* codec = find_codec(type);
    if (!codec) return err(QuantError::unsupported_type(type));
    // A count whose byte size overflows yields no value and is reported with SIZE_MAX as the
    // expected size. Extra trailing bytes pass.
    const auto needed = dequantized_source_bytes(codec->layout, n);
    if (!needed || *needed > bytes.size()) {
        return err(QuantError::invalid_block_size(needed.value_or(std::numeric_limits<std::size_t>::max()), bytes.size()));
    }
    return codec;
}

}  // namespace

std::string QuantError::display() const {
    if (kind_ == Kind::UnsupportedType) return std::string("Unsupported quantization type: ") + ggml_type_name(type_);
    return "Invalid block size: expected " + std::to_string(expected_) + ", got " + std::to_string(got_);
}

std::optional<BlockLayout> block_layout(GgmlType type) {
    const Codec* c = find_codec(type);
    if (!c) return std::nullopt;
    return c->layout;
}

std::optional<std::size_t> dequantized_source_bytes(BlockLayout layout, std::size_t n) {
    // Rounds up to whole blocks. Example: n = 300 of Q4_K (256 per block) gives 1 + 1 = 2 blocks,
    // so checked_mul returns 288 bytes. n = 0 needs 0 bytes.
    const std::size_t blocks = n / layout.elements + (n % layout.elements != 0);
    return checked_mul(blocks, layout.bytes);
}

Status<QuantError> dequantize_into(std::span<const std::uint8_t> bytes, GgmlType type, std::span<float> out) {
    const std::size_t n = out.size();
    // The check runs before the n == 0 return, so an unsupported type fails even for an empty
    // output.
    KESTRUNE_TRY_ASSIGN(const Codec* codec, source_codec(bytes, type, n));
    if (n == 0) return {};
    // source_codec has already confirmed that bytes holds at least n * 4 bytes.
    if (type == GgmlType::F32) {
        std::memcpy(out.data(), bytes.data(), n * 4);
        return {};
    }
    if (type == GgmlType::F16) {
        // The halves are converted in chunks of 1024 through this stack buffer.
        std::uint16_t halves[1024];  // the source bytes need not be 2-byte aligned
        for (std::size_t start = 0; start < n; start += 1024) {
            const std::size_t count = std::min<std::size_t>(1024, n - start);
            std::memcpy(halves, bytes.data() + 2 * start, count * 2);
            halves_to_floats(halves, out.data() + start, count);
        }
        return {};
    }
    const std::size_t per_block = codec->layout.elements;
    const std::size_t whole = n / per_block;
    const std::uint8_t* src = bytes.data();
    // Whole blocks decode straight into out.
    for (std::size_t b = 0; b < whole; ++b) codec->decode(src + b * codec->layout.bytes, out.data() + b * per_block);
    // A decoder always writes a full block, so the last partial block goes into scratch, sized for
    // the largest block (256), and only tail values are copied. Example: n = 300 of Q4_K gives
    // whole = 1 and tail = 44, so block 1 fills scratch and its first 44 values land in
    // out[256..299].
    if (const std::size_t tail = n % per_block; tail != 0) {
        float scratch[kKBlockValues];
        codec->decode(src + whole * codec->layout.bytes, scratch);
        std::memcpy(out.data() + whole * per_block, scratch, tail * sizeof(float));
    }
    return {};
}

Result<std::vector<float>, QuantError> dequantize(std::span<const std::uint8_t> bytes, GgmlType type, std::size_t n) {
    // Checked before the output is allocated: a hostile count must not size a buffer.
    KESTRUNE_TRY(source_codec(bytes, type, n));
    std::vector<float> out(n);
    KESTRUNE_TRY(dequantize_into(bytes, type, out));
    return out;
}

}  // namespace kestrune::core
