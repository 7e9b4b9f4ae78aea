// Fuzz target: the marker scan over a file read in buffers (with the
// read-back overlap) finds what a plain search of the whole file finds.
#include "offload/marker_scan.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace offload::bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t word_len = 1 + data[0] % 8;
    size_t buffer_size = word_len + data[1] % 24;
    size_t start = data[2] % 32;
    data += 3;
    size -= 3;
    if (size < word_len) return 0;
    std::string word(reinterpret_cast<const char*>(data), word_len);
    std::string file(reinterpret_cast<const char*>(data + word_len), size - word_len);

    // The scan, as the module runs it over a file object.
    long long file_size = static_cast<long long>(file.size());
    long long pos = std::min<long long>(static_cast<long long>(start), file_size);
    long long overlap = static_cast<long long>(word_len) - 1;
    long long prev = -1, found = -1;
    for (int guard = 0;; ++guard) {
        if (guard > 100000) std::abort();  // the scan must end
        long long rs = next_read_start(pos, overlap, file_size, prev);
        pos = rs;
        long long got = std::min<long long>(static_cast<long long>(buffer_size), std::max<long long>(0, file_size - pos));
        if (got <= 0) break;
        prev = pos;
        std::ptrdiff_t idx = find_marker(reinterpret_cast<const unsigned char*>(file.data() + pos),
                                         static_cast<size_t>(got),
                                         reinterpret_cast<const unsigned char*>(word.data()), word_len);
        pos += got;
        if (idx >= 0) {
            found = pos - (got - idx);
            break;
        }
    }
    // A plain search from where the first read began.
    long long first_read = start >= static_cast<size_t>(overlap) && static_cast<long long>(start) < file_size
                               ? static_cast<long long>(start) - overlap
                               : static_cast<long long>(start);
    size_t expected_pos = first_read <= file_size ? file.find(word, static_cast<size_t>(first_read)) : std::string::npos;
    long long expected = expected_pos == std::string::npos ? -1 : static_cast<long long>(expected_pos);
    if (found != expected) std::abort();
    return 0;
}
