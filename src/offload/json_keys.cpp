/*
 * Checks that a streamed JSON document is valid and collects the keys of its top-level object,
 * pulling bytes from a ByteSource one piece at a time. refill, peek and take hide the piece
 * boundaries behind the window p_..e_, and every other method reads only through them or by
 * stepping p_ after a peek. run drives a recursive descent through object, array, value, string
 * and number. Any rejection throws Declined, which only run catches, so keys is emptied whenever
 * the result is false. Only top-level keys are decoded; every other string is skipped, with an
 * SSE2 fast path where available.
 */
#include "offload/json_keys.hpp"

#include <bit>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define OFFLOAD_HAVE_SSE2 1
#endif

namespace offload::bytes {

namespace {

// The character of a one-letter JSON escape (the letter after the backslash);
// false for any other letter.
bool single_escape(int letter, char32_t& cp) {
    switch (letter) {
        case '"': cp = '"'; return true;
        case '\\': cp = '\\'; return true;
        case '/': cp = '/'; return true;
        case 'b': cp = '\b'; return true;
        case 'f': cp = '\f'; return true;
        case 'n': cp = '\n'; return true;
        case 'r': cp = '\r'; return true;
        case 't': cp = '\t'; return true;
        default: return false;
    }
}

}  // namespace

// After the end has been seen, fill is never called again; setting p_ and e_ both to null keeps p_
// == e_, so later peek and take calls keep returning -1.
bool KeyScan::refill() {
    if (end_) return false;
    const unsigned char* data = nullptr;
    std::size_t n = src_.fill(&data);
    if (n == 0) {
        end_ = true;
        p_ = e_ = nullptr;
        return false;
    }
    p_ = data;
    e_ = data + n;
    return true;
}

// The byte is read through an unsigned char pointer, so real bytes are 0..255 and can never be
// confused with the -1 end marker.
int KeyScan::peek() {
    if (p_ == e_ && !refill()) return -1;
    return *p_;
}

int KeyScan::take() {
    if (p_ == e_ && !refill()) return -1;
    return *p_++;
}

// Only the four JSON whitespace bytes are skipped, across as many pieces as needed; the end of
// input simply stops the loop.
void KeyScan::skip_ws() {
    for (;;) {
        while (p_ < e_) {
            unsigned char c = *p_;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++p_;
        }
        if (!refill()) return;
    }
}

void KeyScan::expect(int c) {
    // The end of input (-1) never matches c, so it declines as well.
    if (take() != c) decline();
}

// `rest` is the whole word including the letter value() only peeked at, so "true" checks t, r, u
// and e in turn.
void KeyScan::literal(const char* rest) {
    for (; *rest; ++rest)
        if (take() != static_cast<unsigned char>(*rest)) decline();
}

bool KeyScan::run() {
    try {
        // Byte order marks and the zero bytes of UTF-16/32 text are left to
        // the reference parser, which detects those encodings.
        int c = peek();
        if (c < 0) return false;
        // A first byte of 0xEF, 0xFE, 0xFF or 0 returns false without throwing, so keys stays
        // empty.
        if (c == 0xEF || c == 0xFE || c == 0xFF || c == 0) return false;
        skip_ws();
        if (peek() != '{') return false;
        // The top-level object counts as depth 1 and is the only one whose keys are recorded.
        object(1, true);
        skip_ws();
        // Trailing whitespace is allowed; anything else after the closing brace rejects the whole
        // document.
        if (peek() == -1) return true;
        keys.clear();  // data after the object: not a document the scan accepts
        return false;
    } catch (const Declined&) {
        keys.clear();
        return false;
    }
}

// `depth` is the depth of the enclosing container; a nested object or array is checked against
// kMaxDepth at depth + 1.
void KeyScan::value(int depth) {
    int c = peek();
    switch (c) {
        case '{': object(depth + 1, false); return;
        case '[': array(depth + 1); return;
        case '"': string(nullptr); return;
        case 't': literal("true"); return;
        case 'f': literal("false"); return;
        case 'n': literal("null"); return;
        case 'N': literal("NaN"); return;
        case 'I': literal("Infinity"); return;
        // The minus is consumed here, so number() starts at the first digit; "-Infinity" is
        // accepted, while "-NaN" reaches number() and declines because 'N' is not a digit.
        case '-':
            ++p_;
            if (peek() == 'I') {
                literal("Infinity");
                return;
            }
            number();
            return;
        default:
            if (c >= '0' && c <= '9') {
                number();
                return;
            }
            decline();
    }
}

// Nested objects pass nullptr, so their keys are validated but never decoded; repeated top-level
// keys are each appended, and a key half built when a decline occurs is removed by run.
void KeyScan::object(int depth, bool top) {
    if (depth > kMaxDepth) decline();
    expect('{');
    skip_ws();
    if (peek() == '}') {
        // Stepping p_ directly is valid because the peek just above made sure a byte is in the
        // window.
        ++p_;
        return;
    }
    for (;;) {
        if (peek() != '"') decline();
        if (top) {
            keys.emplace_back();
            string(&keys.back());
        } else {
            string(nullptr);
        }
        skip_ws();
        expect(':');
        skip_ws();
        value(depth);
        skip_ws();
        int c = take();
        if (c == '}') return;
        if (c != ',') decline();
        skip_ws();
    }
}

// Same separator handling as object(): after each element, take must return ']' or ','; a trailing
// comma declines because value() then sees ']'.
void KeyScan::array(int depth) {
    if (depth > kMaxDepth) decline();
    expect('[');
    skip_ws();
    if (peek() == ']') {
        ++p_;
        return;
    }
    for (;;) {
        value(depth);
        skip_ws();
        int c = take();
        if (c == ']') return;
        if (c != ',') decline();
        skip_ws();
    }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?  (the minus already taken)
void KeyScan::number() {
    // Consumes a run of digits and returns how many it consumed, 0 when none.
    auto digits = [this]() {
        std::size_t n = 0;
        for (;;) {
            int c = peek();
            if (c < '0' || c > '9') return n;
            ++p_;
            ++n;
        }
    };
    int c = peek();
    // A leading zero ends the integer part: for "01" the scan returns after '0', and the caller
    // declines on finding '1' where a separator belongs.
    if (c == '0') {
        ++p_;
    } else if (c >= '1' && c <= '9') {
        // The reference parser refuses integers beyond its digit limit; leave
        // long ones to it.
        if (digits() > kMaxIntegerDigits) decline();
    } else {
        decline();
    }
    if (peek() == '.') {
        ++p_;
        if (digits() == 0) decline();
    }
    c = peek();
    if (c == 'e' || c == 'E') {
        ++p_;
        c = peek();
        if (c == '+' || c == '-') ++p_;
        if (digits() == 0) decline();
    }
}

// Any non-hex byte, or the end of input, declines; for example "00e9" gives 0 * 16 ... + 14 * 16 +
// 9 = 0xE9.
unsigned KeyScan::hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        int c = take();
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else decline();
        v = v * 16 + d;
    }
    return v;
}

// One strictly valid multi-byte UTF-8 character (surrogates and overlong forms
// declined); returns its code point.
char32_t KeyScan::utf8_sequence(unsigned char lead) {
    int len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    // lo and hi bound only the second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF and F4 needs 80..8F (nothing above U+10FFFF). Leads C0, C1,
    // F5 and above, and stray continuation bytes, decline; E2 82 AC gives ((2 << 6 | 2) << 6) |
    // 0x2C = 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        decline();
    }
    for (int i = 1; i < len; ++i) {
        int c = take();
        if (c < lo || c > hi) decline();
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | static_cast<char32_t>(c & 0x3F);
    }
    return cp;
}

// Starts at the opening quote; when `out` is null the string is only validated, otherwise each
// decoded code point is appended.
void KeyScan::string(std::u32string* out) {
    expect('"');
    for (;;) {
        // Runs of plain characters: everything but '"', '\\', control
        // characters and non-ASCII bytes.
        if (!out) {
#ifdef OFFLOAD_HAVE_SSE2
            const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                          space = _mm_set1_epi8(0x20);
            // The vector loop needs 16 bytes inside the current piece; the scalar loop below
            // finishes the rest of the piece.
            while (e_ - p_ >= 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                // A signed comparison with 0x20 catches control characters and
                // every byte >= 0x80 at once.
                __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                            _mm_cmplt_epi8(v, space));
                int mask = _mm_movemask_epi8(stop);
                if (mask) {
                    // The lowest set bit of the mask is the first byte in the block that ends the
                    // plain run.
                    p_ += std::countr_zero(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            while (p_ < e_) {
                unsigned char c = *p_;
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
        } else {
            while (p_ < e_) {
                unsigned char c = *p_;
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                out->push_back(c);
                ++p_;
            }
        }
        // This take may refill, so a plain ASCII byte that starts a new piece also arrives here.
        int c = take();
        // The end of input and raw control characters both decline.
        if (c < 0 || c < 0x20) decline();
        if (c == '"') return;
        if (c >= 0x80) {
            char32_t cp = utf8_sequence(static_cast<unsigned char>(c));
            if (out) out->push_back(cp);
            continue;
        }
        if (c != '\\') {
            // A plain character that followed a refill.
            if (out) out->push_back(static_cast<char32_t>(c));
            continue;
        }
        {
            int e = take();
            char32_t cp;
            switch (e) {
                case 'u': {
                    unsigned u = hex4();
                    cp = u;
                    // A high surrogate followed by an escaped low surrogate is
                    // one character; any other surrogate stays as it is.
                    if (u >= 0xD800 && u <= 0xDBFF && peek() == '\\') {
                        // The backslash is consumed before it is known whether 'u' follows; both
                        // branches below handle what comes after it.
                        ++p_;
                        if (peek() == 'u') {
                            ++p_;
                            unsigned u2 = hex4();
                            if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
                                cp = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
                            } else {
                                // The unpaired high surrogate is appended on its own, and u2,
                                // whatever it is, becomes the character appended below.
                                if (out) out->push_back(cp);
                                cp = u2;
                            }
                        } else {
                            // "\uD800\n" and the like: the surrogate, then the
                            // escape that follows it.
                            if (out) out->push_back(cp);
                            // The escape letter after the lone surrogate is decoded into cp and
                            // appended below.
                            if (!single_escape(take(), cp)) decline();
                        }
                    }
                    break;
                }
                default:
                    if (!single_escape(e, cp)) decline();
            }
            if (out) out->push_back(cp);
        }
    }
}

}  // namespace offload::bytes
