#include "offload/base64_block.hpp"

#include <cstdint>

namespace offload::bytes {

namespace {

// For each character, its 6-bit value shifted into place for each of the four
// positions of a quantum; characters outside the alphabet map to a value with
// bit 24 set, so one OR over a quantum tells whether all four were valid.
struct Tables {
    std::uint32_t d[4][256];
    constexpr Tables() : d{} {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int t = 0; t < 4; ++t)
            for (int c = 0; c < 256; ++c) d[t][c] = 0x01000000u;
        for (std::uint32_t v = 0; v < 64; ++v) {
            unsigned char c = static_cast<unsigned char>(alphabet[v]);
            d[0][c] = v << 18;
            d[1][c] = v << 12;
            d[2][c] = v << 6;
            d[3][c] = v;
        }
    }
};

constexpr Tables kTables{};

inline std::uint32_t quantum(const unsigned char* p) noexcept {
    return kTables.d[0][p[0]] | kTables.d[1][p[1]] | kTables.d[2][p[2]] | kTables.d[3][p[3]];
}

}  // namespace

std::ptrdiff_t decode_clean(const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (n % 4 != 0) return -1;
    if (n == 0) return 0;
    std::size_t full = n - 4;  // the last quantum may carry padding
    unsigned char* o = out;
    std::uint32_t bad = 0;
    std::size_t i = 0;
    // Four quanta at a time, one validity test for all of them.
    for (; i + 16 <= full; i += 16) {
        std::uint32_t a = quantum(in + i), b = quantum(in + i + 4), c = quantum(in + i + 8),
                      d = quantum(in + i + 12);
        bad |= a | b | c | d;
        o[0] = static_cast<unsigned char>(a >> 16);
        o[1] = static_cast<unsigned char>(a >> 8);
        o[2] = static_cast<unsigned char>(a);
        o[3] = static_cast<unsigned char>(b >> 16);
        o[4] = static_cast<unsigned char>(b >> 8);
        o[5] = static_cast<unsigned char>(b);
        o[6] = static_cast<unsigned char>(c >> 16);
        o[7] = static_cast<unsigned char>(c >> 8);
        o[8] = static_cast<unsigned char>(c);
        o[9] = static_cast<unsigned char>(d >> 16);
        o[10] = static_cast<unsigned char>(d >> 8);
        o[11] = static_cast<unsigned char>(d);
        o += 12;
    }
    for (; i < full; i += 4) {
        std::uint32_t a = quantum(in + i);
        bad |= a;
        o[0] = static_cast<unsigned char>(a >> 16);
        o[1] = static_cast<unsigned char>(a >> 8);
        o[2] = static_cast<unsigned char>(a);
        o += 3;
    }
    if (bad & 0x01000000u) return -1;
    // The last quantum: "xxxx", "xxx=" or "xx==".
    const unsigned char* q = in + full;
    int pads = (q[3] == '=') ? (q[2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = kTables.d[0][q[0]] | kTables.d[1][q[1]];
    if (pads < 2) v |= kTables.d[2][q[2]];
    if (pads < 1) v |= kTables.d[3][q[3]];
    if (v & 0x01000000u) return -1;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (pads < 2) o[1] = static_cast<unsigned char>(v >> 8);
    if (pads < 1) o[2] = static_cast<unsigned char>(v);
    o += 3 - pads;
    return o - out;
}

}  // namespace offload::bytes
