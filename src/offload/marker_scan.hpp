// Search for a marker (a short byte string) in a buffer.  Plain C++, no
// Python: the streamed result dictionary drives it over the buffers it reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace offload::bytes {

// Index of the first occurrence of needle[0..m) in hay[0..n), or -1.  An
// empty needle is found at index 0 (as bytes.find does).
std::ptrdiff_t find_marker(const unsigned char* hay, std::size_t n, const unsigned char* needle,
                           std::size_t m) noexcept;

// Where the next read of a marker scan starts.  `pos` is the file position
// after the previous read, `overlap` the marker length minus one, `prev_start`
// where the previous read started (-1 before the first read).  A marker cut by
// the previous buffer boundary is seen whole when the next read starts
// `overlap` bytes back, but the scan must also move forward: a read never
// starts at or before the previous one, so a file that returns short reads
// cannot keep the scan in place.
long long next_read_start(long long pos, long long overlap, long long file_size, long long prev_start) noexcept;

}  // namespace offload::bytes
