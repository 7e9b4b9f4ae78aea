// A validating scan of a JSON document that keeps only its top-level keys.
// Plain C++, no Python.
//
// The scan accepts a subset of what the standard Python parser accepts (UTF-8
// without a byte order mark; the literals NaN, Infinity and -Infinity; no
// control characters inside strings) and, for what it accepts, finds the same
// top-level keys.  Whatever it does not accept, or cannot be sure of (other
// encodings, surrogates written as UTF-8, integers too long for the parser's
// digit limit, very deep nesting), it declines, and the caller parses the
// document with the reference parser instead, which then gives the exact
// result or error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace offload::bytes {

// Supplies the document piece by piece.  fill() points *data at the next
// piece and returns its length, or 0 at the end.  It may throw; the scan lets
// the exception through.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t fill(const unsigned char** data) = 0;
};

class KeyScan {
public:
    static constexpr int kMaxDepth = 200;
    static constexpr std::size_t kMaxIntegerDigits = 4000;

    explicit KeyScan(ByteSource& source) : src_(source) {}

    // True when the document is valid and its top level is an object; `keys`
    // then holds its keys in order of appearance, repeated keys included.
    bool run();

    std::vector<std::u32string> keys;

private:
    struct Declined {};

    int peek();         // next byte without consuming it, -1 at the end
    int take();         // next byte, -1 at the end
    bool refill();
    [[noreturn]] static void decline() { throw Declined{}; }

    void skip_ws();
    void expect(int c);
    void literal(const char* rest);
    void value(int depth);
    void object(int depth, bool top);
    void array(int depth);
    void string(std::u32string* out);
    void number();
    unsigned hex4();
    char32_t utf8_sequence(unsigned char lead);

    ByteSource& src_;
    const unsigned char* p_ = nullptr;
    const unsigned char* e_ = nullptr;
    bool end_ = false;
};

}  // namespace offload::bytes
