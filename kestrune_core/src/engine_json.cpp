#include "kestrune_core/src/engine_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

namespace kestrune::core {

namespace {

std::string optional_id(const std::optional<std::uint32_t>& id) { return id ? std::to_string(*id) : "null"; }

}  // namespace

std::string json_double(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back as the value, then laid out as serde-style writers do:
    // plain decimals (with ".0" on whole numbers) for exponents -5 to 15, else 1.5e20 / 1e-7.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.') digits += c;
    if (exponent < -5 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        return out + "e" + std::to_string(exponent);
    }
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0') + ".0";
    return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string config_json(const ModelConfig& c) {
    return "{\"architecture\":" + json_string(c.architecture) + ",\"bos_token_id\":" + optional_id(c.bos_token_id) +
           ",\"eos_token_id\":" + optional_id(c.eos_token_id) + ",\"hidden_size\":" + std::to_string(c.hidden_size) +
           ",\"max_seq_len\":" + std::to_string(c.max_seq_len) +
           ",\"num_attention_heads\":" + std::to_string(c.num_attention_heads) +
           ",\"num_kv_heads\":" + std::to_string(c.num_kv_heads) + ",\"num_layers\":" + std::to_string(c.num_layers) +
           ",\"rope_freq_base\":" + json_double(static_cast<double>(c.rope_freq_base)) +
           ",\"vocab_size\":" + std::to_string(c.vocab_size) + "}";
}

std::string memory_usage_json(const LoadedModel& model) {
    if (const auto* q = std::get_if<std::unique_ptr<QuantizedModel>>(&model)) {
        const std::string s = std::to_string((*q)->device_weight_bytes());
        return "{\"allocated\":" + s + ",\"backend\":\"quantized-cuda\",\"free\":0,\"kv_cache\":0,\"total\":" + s +
               ",\"weights\":" + s + "}";
    }
    const auto& t = std::get<Transformer>(model);
    const std::uint64_t allocated = t.memory_weights() + t.memory_kv_cache();
    const std::uint64_t free = t.memory_total() > allocated ? t.memory_total() - allocated : 0;
    return "{\"allocated\":" + std::to_string(allocated) + ",\"free\":" + std::to_string(free) +
           ",\"kv_cache\":" + std::to_string(t.memory_kv_cache()) + ",\"total\":" + std::to_string(t.memory_total()) +
           ",\"weights\":" + std::to_string(t.memory_weights()) + "}";
}

std::string ids_json(std::span<const std::uint32_t> ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace kestrune::core
