// Fuzz target: the top-level key scan never misbehaves on any input and finds
// the same answer however the document is cut into pieces.
#include "offload/json_keys.hpp"

#include <cstdint>
#include <cstdlib>

using namespace offload::bytes;

namespace {

class Pieces : public ByteSource {
public:
    Pieces(const uint8_t* data, size_t size, size_t piece) : data_(data), left_(size), piece_(piece) {}
    size_t fill(const unsigned char** out) override {
        size_t n = left_ < piece_ ? left_ : piece_;
        *out = data_;
        data_ += n;
        left_ -= n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t left_, piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t piece = 1 + data[0] % 17;
    ++data;
    --size;
    Pieces whole(data, size, size ? size : 1), cut(data, size, piece);
    KeyScan a(whole), b(cut);
    bool ra = a.run(), rb = b.run();
    if (ra != rb || a.keys != b.keys) std::abort();
    if (!ra && !a.keys.empty()) std::abort();
    return 0;
}
