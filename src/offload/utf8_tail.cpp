#include "offload/utf8_tail.hpp"

#include <cstdint>
#include <cstring>

namespace offload::bytes {

namespace {

// Length a lead byte announces (0 for a byte that cannot lead).
int sequence_length(unsigned char c) noexcept {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Whether `c` may be the second byte after `lead` (the strict decoder rejects
// overlong forms, surrogates and code points past U+10FFFF at that byte).
bool second_ok(unsigned char lead, unsigned char c) noexcept {
    switch (lead) {
        case 0xE0: return c >= 0xA0 && c <= 0xBF;
        case 0xED: return c >= 0x80 && c <= 0x9F;
        case 0xF0: return c >= 0x90 && c <= 0xBF;
        case 0xF4: return c >= 0x80 && c <= 0x8F;
        default: return c >= 0x80 && c <= 0xBF;
    }
}

}  // namespace

std::size_t utf8_incomplete_tail(const unsigned char* p, std::size_t n) noexcept {
    // Look back at most three bytes for the lead byte of the last character.
    std::size_t back = n < 3 ? n : 3;
    for (std::size_t k = 1; k <= back; ++k) {
        unsigned char c = p[n - k];
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
        int len = sequence_length(c);
        if (len <= 1 || static_cast<std::size_t>(len) <= k) return 0;  // complete, ASCII or invalid
        // k bytes present out of len: check the ones present are possible.
        if (k >= 2 && !second_ok(c, p[n - k + 1])) return 0;
        return k;
    }
    return 0;
}

bool is_ascii(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    std::uint64_t acc = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        std::memcpy(&c, p + i + 16, 8);
        std::memcpy(&d, p + i + 24, 8);
        acc |= a | b | c | d;
        if (acc & 0x8080808080808080ull) return false;
    }
    for (; i < n; ++i) acc |= p[i];
    return (acc & 0x8080808080808080ull) == 0;
}

}  // namespace offload::bytes
