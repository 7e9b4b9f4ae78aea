// Fuzz target: the UTF-8 boundary finder holds back exactly the bytes of a
// character cut by a chunk boundary.
#include "offload/utf8_tail.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace offload::bytes;

namespace {

// Length of the valid character at p (within n), or 0 if invalid there.
size_t valid_char(const uint8_t* p, size_t n) {
    uint8_t c = p[0];
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if (p[i] < lo || p[i] > hi) return 0;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii &= data[i] < 0x80;
    if (is_ascii(data, size) != ascii) std::abort();
    for (size_t k = 0; k <= size; ++k)
        if (utf8_incomplete_tail(data, k) > 3 || utf8_incomplete_tail(data, k) > k) std::abort();
    // On valid text: the bytes held back at every cut are those of the cut character.
    std::vector<size_t> starts;
    for (size_t i = 0; i < size;) {
        size_t len = valid_char(data + i, size - i);
        if (!len) return 0;
        starts.push_back(i);
        i += len;
    }
    starts.push_back(size);
    for (size_t j = 0; j + 1 < starts.size(); ++j)
        for (size_t k = starts[j]; k < starts[j + 1]; ++k)
            if (utf8_incomplete_tail(data, k) != k - starts[j]) std::abort();
    if (utf8_incomplete_tail(data, size) != 0) std::abort();
    return 0;
}
