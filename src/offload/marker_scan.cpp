#include "offload/marker_scan.hpp"

#include <cstring>

namespace offload::bytes {

// Candidates come from memchr on the needle's first byte; each one is confirmed with memcmp on the
// remaining m - 1 bytes.
std::ptrdiff_t find_marker(const unsigned char* hay, std::size_t n, const unsigned char* needle,
                           std::size_t m) noexcept {
    if (m == 0) return 0;
    if (m > n) return -1;
    const unsigned char first = needle[0];
    const unsigned char* p = hay;
    // This cannot underflow because m > n has already returned -1.
    const unsigned char* last = hay + (n - m);  // last possible start
    while (p <= last) {
        const void* hit = std::memchr(p, first, static_cast<std::size_t>(last - p) + 1);
        if (!hit) return -1;
        p = static_cast<const unsigned char*>(hit);
        if (m == 1 || std::memcmp(p + 1, needle + 1, m - 1) == 0) return p - hay;
        ++p;
    }
    return -1;
}

long long next_read_start(long long pos, long long overlap, long long file_size, long long prev_start) noexcept {
    long long start = pos;
    // For example pos 4096 and overlap 3 give 4093; with prev_start 4093 the start moves on to
    // 4094. At the end of the file (pos >= file_size) the read starts at pos.
    if (overlap <= pos && pos < file_size) start = pos - overlap;
    if (prev_start >= 0 && start <= prev_start) start = prev_start + 1;
    return start;
}

}  // namespace offload::bytes
