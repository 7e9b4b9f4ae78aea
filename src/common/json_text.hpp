// Text pieces of JSON exactly as Python's json module writes them with its
// default settings (ensure_ascii=True, allow_nan=True).  Plain C++: no
// interpreter involved, so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace jsontext {

// A growable output buffer written through raw pointers: room is reserved
// once per piece, then the piece is written without further checks.
class Out {
public:
    Out() = default;
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { std::free(data_); }

    // Room for `n` more bytes; returns where they go.  Write them, then commit().
    char* reserve(size_t n) {
        if (cap_ - len_ < n) grow(n);
        return data_ + len_;
    }
    // Marks everything up to `end` (inside the reserved room) as written.
    void commit(const char* end) { len_ = (size_t)(end - data_); }

    void put(char c) { *reserve(1) = c, ++len_; }
    void put(const char* s, size_t n) {
        std::memcpy(reserve(n), s, n);
        len_ += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }

    const char* data() const { return data_; }
    size_t size() const { return len_; }
    void clear() { len_ = 0; }
    void truncate(size_t n) { len_ = n; }
    std::string str() const { return std::string(data_ ? data_ : "", len_); }

private:
    // Out of line, so that reserve() stays small enough to inline everywhere.
    void grow(size_t n);

    char* data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// Appends a JSON string literal for UTF-8 input, escaping as json.dumps does
// with ensure_ascii=True.  Returns false (appending nothing) on invalid UTF-8.
bool append_string(Out& out, const char* utf8, size_t n);

// Appends repr(float(v)) as json.dumps writes floats: NaN, Infinity, -Infinity
// for the special values.
void append_float(Out& out, double v);

void append_int(Out& out, long long v);

}  // namespace jsontext
