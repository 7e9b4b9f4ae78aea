#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace jsontext {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the run of bytes at `p` that json.dumps copies unchanged:
// printable ASCII other than '"' and '\\'.  Eight bytes at a time while a
// whole word qualifies.
size_t plain_run(const unsigned char* p, const unsigned char* end) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const unsigned char* q = p;
    while (end - q >= 8) {
        uint64_t x;
        std::memcpy(&x, q, 8);
        const uint64_t below_space = (x - ones * 0x20) & ~x & highs;     // a byte < 0x20
        const uint64_t high_or_del = (x | (x + ones)) & highs;          // a byte >= 0x7F
        const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
        const uint64_t special = ((quote - ones) & ~quote & highs) | ((backslash - ones) & ~backslash & highs);
        if (below_space | high_or_del | special) break;
        q += 8;
    }
    while (q < end && *q >= 0x20 && *q < 0x7F && *q != '"' && *q != '\\') ++q;
    return (size_t)(q - p);
}

void append_u(std::string& out, unsigned cp) {
    char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
    out.append(buf, 6);
}

}  // namespace

bool append_string(std::string& out, const char* s, size_t n) {
    const size_t start_size = out.size();
    out.push_back('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    while (p < end) {
        unsigned c = *p;
        if (c >= 0x20 && c < 0x7F) {
            // Copy the run of plain printable ASCII in one go.
            if (size_t run = plain_run(p, end)) {
                out.append(reinterpret_cast<const char*>(p), run);
                p += run;
                continue;
            }
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                default: append_u(out, c); break;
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
            out.resize(start_size);
            return false;
        }
        if (end - p < len) {
            out.resize(start_size);
            return false;
        }
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                out.resize(start_size);
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.resize(start_size);
            return false;
        }
        p += len;
        if (cp >= 0x10000) {
            unsigned v = cp - 0x10000;
            append_u(out, 0xD800 | (v >> 10));
            append_u(out, 0xDC00 | (v & 0x3FF));
        } else {
            append_u(out, cp);
        }
    }
    out.push_back('"');
    return true;
}

void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v > 0 ? "Infinity" : "-Infinity");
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
}

void append_int(std::string& out, long long v) {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace jsontext
