// UTF-8 chunk boundaries.  Plain C++, no Python.
#pragma once

#include <cstddef>

namespace offload::bytes {

// Number of bytes (0 to 3) at the end of p[0..n) that begin a multi-byte
// character whose remaining bytes have not arrived yet: a lead byte followed by
// fewer continuation bytes than it announces, each of them possible at its
// place.  Those bytes are held back and completed by the next chunk; anything
// else (including invalid bytes) is left to the decoder, which reports it.
std::size_t utf8_incomplete_tail(const unsigned char* p, std::size_t n) noexcept;

// Whether p[0..n) is entirely ASCII.
bool is_ascii(const unsigned char* p, std::size_t n) noexcept;

}  // namespace offload::bytes
