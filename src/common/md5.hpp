// MD5 message digest (RFC 1321).  Used for cache keys, not for security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace md5 {

std::array<uint8_t, 16> digest(const void* data, size_t n);
// 32 lowercase hexadecimal digits.
std::string hexdigest(const void* data, size_t n);
// The same 32 digits written into `out` (no terminating NUL).
void hexdigest_into(const void* data, size_t n, char out[32]);

}  // namespace md5
