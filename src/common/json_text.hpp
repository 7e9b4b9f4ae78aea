// Text pieces of JSON exactly as Python's json module writes them with its
// default settings (ensure_ascii=True, allow_nan=True).  Plain C++: no
// interpreter involved, so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <string>

namespace jsontext {

// Appends a JSON string literal for UTF-8 input, escaping as json.dumps does
// with ensure_ascii=True.  Returns false (appending nothing) on invalid UTF-8.
bool append_string(std::string& out, const char* utf8, size_t n);

// Appends repr(float(v)) as json.dumps writes floats: NaN, Infinity, -Infinity
// for the special values.
void append_float(std::string& out, double v);

void append_int(std::string& out, long long v);

}  // namespace jsontext
