/*
 * Computes SHA-3 and Keccak digests by XORing input into a 25-lane state, eight bytes at a time,
 * and permuting whenever the rate part is full. A context is initialised, optionally flagged,
 * updated as often as needed and finalised once, in that order; the one-shot function runs these
 * steps on a local context. Between updates the context keeps the leftover bytes and the next lane
 * to fill.
 */
#include "crypto/sha3.h"

#include <bit>
#include <cstring>

#include "crypto/endian.h"
#include "crypto/keccak.h"

namespace {

[[nodiscard]] inline unsigned rateLanes(const Sha3Context* context) noexcept {
    // The flag shares the word with the capacity, so it must be masked off first. SHA3-256 has
    // capacity 8 and so 25 - 8 = 17 rate lanes, or 136 bytes.
    return 25u - (context->capacityLanes & ~SHA3_KECCAK_FLAG);
}

void initWithCapacity(Sha3Context* context, unsigned capacityLanes) noexcept {
    std::memset(context, 0, sizeof(*context));
    context->capacityLanes = capacityLanes;
}

inline void absorbWord(Sha3Context* context, uint64_t word, unsigned rate) noexcept {
    context->lanes[context->laneIndex] ^= word;
    if (++context->laneIndex == rate) {
        keccakf(context->lanes);
        context->laneIndex = 0;
    }
}

}  // namespace

int sha3_Init(Sha3Context* context, unsigned bitSize) noexcept {
    if (bitSize != 256 && bitSize != 384 && bitSize != 512) return 1;
    initWithCapacity(context, 2 * bitSize / 64);
    return 0;
}

void sha3_Init256(Sha3Context* context) noexcept { initWithCapacity(context, 8); }
void sha3_Init384(Sha3Context* context) noexcept { initWithCapacity(context, 12); }
void sha3_Init512(Sha3Context* context) noexcept { initWithCapacity(context, 16); }

unsigned sha3_SetFlags(Sha3Context* context, unsigned flags) noexcept {
    flags &= 1u;
    if (flags != 0) context->capacityLanes |= SHA3_KECCAK_FLAG;
    return flags;
}

void sha3_Update(Sha3Context* context, const void* data, size_t length) noexcept {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const unsigned rate = rateLanes(context);

    // Top up a partial lane first, one byte at a time.
    while (context->pendingBytes != 0 && length != 0) {
        context->pendingWord |= static_cast<uint64_t>(*bytes++) << (8 * context->pendingBytes);
        --length;
        if (++context->pendingBytes == 8) {
            absorbWord(context, context->pendingWord, rate);
            context->pendingWord = 0;
            context->pendingBytes = 0;
        }
    }
    if (context->pendingBytes != 0) return;

    // Whole lanes straight from the input.
    for (; length >= 8; bytes += 8, length -= 8) {
        absorbWord(context, orvane::endian::loadLE64(bytes), rate);
    }

    // pendingWord is zero here, so OR is enough to pack the last 0 to 7 bytes.
    for (unsigned i = 0; i < length; ++i) {
        context->pendingWord |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    context->pendingBytes = static_cast<unsigned>(length);
}

const uint8_t* sha3_Finalize(Sha3Context* context) noexcept {
    const uint64_t domain = (context->capacityLanes & SHA3_KECCAK_FLAG) ? 0x01 : 0x06;
    const unsigned rate = rateLanes(context);
    // The domain byte goes right after the last message byte: with 3 bytes pending it is shifted
    // by 24 bits. A full lane is never left pending, so the shift stays at 56 or below.
    context->lanes[context->laneIndex] ^= context->pendingWord ^ (domain << (8 * context->pendingBytes));
    context->lanes[rate - 1] ^= 0x8000000000000000ULL;
    keccakf(context->lanes);
    // The digest is read as bytes in little-endian lane order, so a big-endian host must swap each
    // lane first.
    if constexpr (std::endian::native == std::endian::big) {
        for (uint64_t& lane : context->lanes) lane = orvane::endian::byteSwap(lane);
    }
    return reinterpret_cast<const uint8_t*>(context->lanes);
}

int sha3_HashBuffer(unsigned bitSize, unsigned flags, const void* input, uint32_t inputLength,
                    void* output, uint32_t outputLength) noexcept {
    Sha3Context context;
    if (flags >= 2 || sha3_Init(&context, bitSize) != 0) return 1;
    sha3_SetFlags(&context, flags);
    sha3_Update(&context, input, inputLength);
    const uint8_t* state = sha3_Finalize(&context);
    const uint32_t digestLength = bitSize / 8;
    // The state lies inside the local context, so the digest has to be copied out before
    // returning.
    std::memcpy(output, state, outputLength < digestLength ? outputLength : digestLength);
    return 0;
}
