// The "ORVB" block decoder on hostile bytes: blocks from the store, from
// BLOCK_DATA_LZ4 and from batches all come through it. A refusal is
// std::runtime_error. The encoding is canonical: what decodes must encode back
// to the very bytes it was read from, and those decode to the same block.
#include <stdexcept>
#include <string>

#include "consensus/Block.h"
#include "fuzz/FuzzSupport.h"

using orvane::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(orvane::fuzz::asText(data, size));
    Block block;
    try {
        block = Block::fromRawData(bytes);
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::string again = block.toRawData();
    check(again == bytes, "a decoded block encodes to other bytes than it was read from");
    check(Block::fromRawData(again) == block, "the encoding decodes to another block");
    return 0;
}
