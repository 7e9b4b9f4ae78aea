#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace jsontext {

void Out::grow(size_t n) {
    size_t want = cap_ ? cap_ * 2 : 256;
    while (want - len_ < n) want *= 2;
    char* p = static_cast<char*>(std::realloc(data_, want));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = want;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Copies the run of bytes at `p` that json.dumps writes unchanged (printable
// ASCII other than '"' and '\\') to `w`, eight bytes at a time while a whole
// word qualifies; returns the length of the run.  `w` has room for at least
// six bytes per input byte, so a whole word may be stored before it is known
// how much of it belongs to the run.
size_t copy_plain_run(const unsigned char* p, const unsigned char* end, char* w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const unsigned char* q = p;
    while (end - q >= 8) {
        uint64_t x;
        std::memcpy(&x, q, 8);
        const uint64_t below_space = (x - ones * 0x20) & ~x & highs;  // a byte < 0x20
        const uint64_t high_or_del = (x | (x + ones)) & highs;       // a byte >= 0x7F
        const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        const uint64_t special = ((quote - ones) & ~quote & highs) | ((backslash - ones) & ~backslash & highs);
        if (below_space | high_or_del | special) break;
        std::memcpy(w + (q - p), &x, 8);
        q += 8;
    }
    while (q < end && *q >= 0x20 && *q < 0x7F && *q != '"' && *q != '\\') {
        w[q - p] = static_cast<char>(*q);
        ++q;
    }
    return (size_t)(q - p);
}

// Writes \uXXXX at `p`; returns the end.
char* put_u(char* p, unsigned cp) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = kHex[(cp >> 12) & 0xF];
    p[3] = kHex[(cp >> 8) & 0xF];
    p[4] = kHex[(cp >> 4) & 0xF];
    p[5] = kHex[cp & 0xF];
    return p + 6;
}

}  // namespace

bool append_string(Out& out, const char* s, size_t n) {
    // Every input byte takes at most six output bytes (\u00XX for a control
    // character; a four-byte sequence becomes two \uXXXX), plus the quotes.
    char* const start = out.reserve(6 * n + 2);
    char* w = start;
    *w++ = '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    while (p < end) {
        unsigned c = *p;
        if (c >= 0x20 && c < 0x7F) {
            // Copy the run of plain printable ASCII in one go.
            if (size_t run = copy_plain_run(p, end, w)) {
                w += run;
                p += run;
                continue;
            }
            *w++ = '\\';
            *w++ = static_cast<char>(c);
            ++p;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n': *w++ = '\\', *w++ = 'n'; break;
                case '\r': *w++ = '\\', *w++ = 'r'; break;
                case '\t': *w++ = '\\', *w++ = 't'; break;
                case '\b': *w++ = '\\', *w++ = 'b'; break;
                case '\f': *w++ = '\\', *w++ = 'f'; break;
                default: w = put_u(w, c); break;
            }
            ++p;
            continue;
        }
        // Multi-byte UTF-8 sequence.
        unsigned cp;
        int len;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += len;
        if (cp >= 0x10000) {
            unsigned v = cp - 0x10000;
            w = put_u(w, 0xD800 | (v >> 10));
            w = put_u(w, 0xDC00 | (v & 0x3FF));
        } else {
            w = put_u(w, cp);
        }
    }
    *w++ = '"';
    out.commit(w);
    return true;
}

void append_float(Out& dest, double v) {
    std::string out;  // floats are rare in keys: laid out in a string, then copied
    if (std::isnan(v)) {
        dest.lit("NaN");
        return;
    }
    if (std::isinf(v)) {
        if (v > 0)
            dest.lit("Infinity");
        else
            dest.lit("-Infinity");
        return;
    }
    // Shortest round-trip digits, then laid out as Python's float repr does:
    // positional notation for decimal exponents -4 <= e < 16, else d.ddde+XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = false;
    size_t i = 0;
    if (sci[0] == '-') {
        neg = true;
        i = 1;
    }
    size_t epos = sci.find('e');
    std::string digits;
    for (size_t k = i; k < epos; ++k)
        if (sci[k] != '.') digits.push_back(sci[k]);
    int exp = std::stoi(sci.substr(epos + 1));
    // strip trailing zeros (keep at least one digit)
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (neg) out.push_back('-');
    int nd = static_cast<int>(digits.size());
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out.append("0.");
            out.append(static_cast<size_t>(-exp - 1), '0');
            out.append(digits);
        } else if (nd <= exp + 1) {
            out.append(digits);
            out.append(static_cast<size_t>(exp + 1 - nd), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, exp + 1);
            out.push_back('.');
            out.append(digits, exp + 1, std::string::npos);
        }
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out.push_back('0');
        out.append(std::to_string(a));
    }
    dest.put(out.data(), out.size());
}

void append_int(Out& out, long long v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.put(buf, (size_t)(res.ptr - buf));
}

}  // namespace jsontext
