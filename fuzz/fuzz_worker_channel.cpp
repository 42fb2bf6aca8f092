// libFuzzer target: the compact road's decoders, which read what arrives on a
// worker channel. The first byte chooses the reader (even: a work item as a
// worker reads it, odd: an answer as the engine reads it); the rest is the
// frame's body. A body that is read must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Corvane/parallel/ForwardLibrary_Parallel.h"

using namespace Corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;
    try {
        std::vector<std::uint8_t> again;
        if (data[0] % 2 == 0) {
            again = encode_compact_item(decode_compact_item(body, n));
        } else {
            const CompactResult r = decode_compact_result(body, n);
            // A failed answer's text is written back cut to its bound; a read one is within it.
            again = encode_compact_result(r);
        }
        if (again.size() != n || !std::equal(again.begin(), again.end(), body)) std::abort();
    } catch (const ValueError&) {
        // Refused: the expected end of a damaged body.
    }
    return 0;
}
