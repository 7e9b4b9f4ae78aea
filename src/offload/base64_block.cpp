#include "offload/base64_block.hpp"

#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OFFLOAD_BASE64_AVX2 1
#endif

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

#ifdef OFFLOAD_BASE64_AVX2
// 32 characters at a time with AVX2: classify each byte by its two nibbles
// (an invalid byte lights a bit in both lookups), shift it to its 6-bit
// value, then pack four 6-bit values into three bytes.  Returns the number of
// characters consumed (a multiple of 32); stops early, leaving the rest to
// the scalar loop, at the first vector holding a byte outside the alphabet.
// Writes 32 bytes per 24 produced, so needs 8 bytes of slack after them.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t n,
                                                         unsigned char* out, bool* bad) noexcept {
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i shuffle = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                             4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i permute = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
        __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
        __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        if (!_mm256_testz_si256(lo, hi)) {
            *bad = true;
            break;
        }
        __m256i eq_2f = _mm256_cmpeq_epi8(v, mask_2f);
        __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        v = _mm256_add_epi8(v, roll);
        __m256i merged = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        merged = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
        merged = _mm256_shuffle_epi8(merged, shuffle);
        merged = _mm256_permutevar8x32_epi32(merged, permute);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), merged);
    }
    return i;
}

bool have_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

std::ptrdiff_t decode_clean(const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    if (n % 4 != 0) return -1;
    if (n == 0) return 0;
    std::size_t full = n - 4;  // the last quantum may carry padding
    unsigned char* o = out;
    std::uint32_t bad = 0;
    std::size_t i = 0;
#ifdef OFFLOAD_BASE64_AVX2
    // Keep 16 characters (12 output bytes) beyond the vectors for their slack.
    if (full >= 48 && have_avx2()) {
        bool invalid = false;
        i = decode_avx2(in, full - 16, out, &invalid);
        if (invalid) return -1;
        o = out + i / 4 * 3;
    }
#endif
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
