// Fuzz target: the clean-form base64 decoder accepts exactly the clean form
// and decodes it as a plain reference decoder does.
#include "offload/base64_block.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace offload::bytes;

namespace {

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reference: all alphabet, length a multiple of 4, "=" or "==" only at the very end.
bool reference(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    if (n % 4) return false;
    size_t pads = 0;
    if (n >= 1 && in[n - 1] == '=') pads = (n >= 2 && in[n - 2] == '=') ? 2 : 1;
    for (size_t i = 0; i < n - pads; ++i)
        if (value_of(in[i]) < 0) return false;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n - pads; ++i) {
        acc = (acc << 6) | static_cast<uint32_t>(value_of(in[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bias the input towards the alphabet so that clean blocks are common.
    std::vector<uint8_t> in(data, data + size);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (size && (data[0] & 1))
        for (auto& c : in)
            if (c != '=' && (c & 0x80)) c = static_cast<uint8_t>(alphabet[c & 63]);
    std::vector<uint8_t> out(base64_max_decoded(in.size()) + 1, 0xAA);
    std::ptrdiff_t got = decode_clean(in.data(), in.size(), out.data());
    std::vector<uint8_t> expected;
    bool ok = reference(in.data(), in.size(), expected);
    if (ok != (got >= 0)) std::abort();
    if (ok) {
        if (static_cast<size_t>(got) != expected.size()) std::abort();
        if (got && std::memcmp(out.data(), expected.data(), expected.size()) != 0) std::abort();
    }
    if (out[base64_max_decoded(in.size())] != 0xAA) std::abort();  // never past the room
    return 0;
}
