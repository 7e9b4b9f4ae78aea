// Decoding of standard base64 blocks.  Plain C++, no Python.
//
// decode_clean() handles the one form every base64 decoder agrees on: a block
// made only of the 64 alphabet characters, its length a multiple of four, with
// at most "=" or "==" closing its last quantum.  For any other block (other
// characters, misplaced padding, a bad length) it reports that it cannot
// decide, and the caller hands the block to the reference decoder, whose
// rules for discarding characters and whose errors then apply unchanged.
#pragma once

#include <cstddef>

namespace offload::bytes {

// Largest output decode_clean() can write for `n` input characters.
constexpr std::size_t base64_max_decoded(std::size_t n) { return n / 4 * 3; }

// Decodes in[0..n) into out (room for base64_max_decoded(n) bytes).  Returns
// the number of bytes written, or -1 if the block is not in the clean form
// (out may then hold garbage).
std::ptrdiff_t decode_clean(const unsigned char* in, std::size_t n, unsigned char* out) noexcept;

}  // namespace offload::bytes
