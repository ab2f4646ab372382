// The proof of work of a block: the 164-byte PoWOrV header, compact bits to
// target, the hash-against-target test, and the block's own PoWOrV hash with
// its memory-profile check.
#include <array>
#include <iostream>
#include <span>
#include <stdexcept>

#include "common/ByteIO.h"
#include "consensus/Block.h"
#include "consensus/BlockHex.h"
#include "pow/poworv.h"
#include "pow/sha3_digest.h"

namespace {

// 8 domain + 4 version + 4 index + 3 x 32 hashes + 32 data digest + 8 timestamp + 3 x 4 for bits,
// memory and steps = 164.
constexpr size_t kPowHeaderSize = 164;

// The 32 bytes of a 64-character hash, last byte first.
void writeReversedHash(orvane::ByteWriter& out, const std::string& hash) {
    std::vector<uint8_t> bytes = BlockHex::hexToBytes(hash);
    out.writeBytes(std::vector<uint8_t>(bytes.rbegin(), bytes.rend()));
}

bool isHash(const std::string& text) { return BlockHex::isCanonicalLowerHex(text, 64); }

}  // namespace

std::vector<uint8_t> Block::buildPowHeader() const {
    const std::span<const uint8_t> dataBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return buildPowHeaderOver(PoWOrV::finalHashSHA3(dataBytes));
}

// The checks run before the first byte is written. Field order, widths and byte order are part of
// what gets hashed, so changing one of them changes block hashes. The nonce is not among the
// fields; it goes to the engine separately.
std::vector<uint8_t> Block::buildPowHeaderOver(const PoWOrV::Hash32& dataDigest) const {
    if (version != 1) throw std::runtime_error("Unsupported PoWOrV block version");
    if (index < 0) throw std::runtime_error("Negative block index in PoWOrV header");
    if (timestamp <= 0) throw std::runtime_error("Invalid timestamp in PoWOrV header");
    if (!isHash(previousHash) || !isHash(merkleRoot) || !isHash(stateRoot)) {
        throw std::runtime_error("PoWOrV header hashes must be canonical lowercase 32-byte hex");
    }

    orvane::ByteWriter out(kPowHeaderSize);
    // Exactly 8 characters, without a terminating zero.
    out.writeBytes(std::span(reinterpret_cast<const uint8_t*>(HARDCORE_POW_HEADER_DOMAIN), 8));
    out.writeLE<int32_t>(version);
    out.writeLE<int32_t>(index);
    writeReversedHash(out, previousHash);
    writeReversedHash(out, merkleRoot);
    writeReversedHash(out, stateRoot);
    out.writeBytes(dataDigest);
    out.writeLE<int64_t>(timestamp);
    out.writeLE<uint32_t>(bits);
    out.writeLE<uint32_t>(vramMB);
    out.writeLE<uint32_t>(ramWalkSteps);
    return out.take();
}

std::string Block::bitsToTarget(uint32_t compactBits) {
    const uint32_t exponent = compactBits >> 24;
    const uint32_t mantissa = compactBits & 0xffffff;
    std::array<uint8_t, 32> target{};  // index 0 most significant
    if (exponent <= 3) {
        // Exponents below 3 drop low mantissa bytes: exponent 2 with mantissa 0x123456 leaves
        // 0x1234, so the target ends in 12 34. Exponent 0 shifts by 24 and leaves 0.
        const uint32_t value = mantissa >> (8 * (3 - exponent));
        target[29] = static_cast<uint8_t>(value >> 16);
        target[30] = static_cast<uint8_t>(value >> 8);
        target[31] = static_cast<uint8_t>(value);
    } else if (exponent <= 32) {  // mantissa x 256^(exponent - 3)
        // For 0x1d00ffff the exponent is 29, so the mantissa bytes 00 ff ff land at indexes 3, 4
        // and 5. Exponent 32 uses indexes 0 to 2, the highest that fit.
        target[32 - exponent] = static_cast<uint8_t>(mantissa >> 16);
        target[33 - exponent] = static_cast<uint8_t>(mantissa >> 8);
        target[34 - exponent] = static_cast<uint8_t>(mantissa);
    }  // larger exponents leave the target zero
    return BlockHex::bytesToHex(target);
}

bool Block::isHashBelowTarget(const std::string& hashText, const std::string& target) {
    // The text comparison below holds only for two lowercase texts of 64 digits, so anything else
    // counts as a miss.
    if (!isHash(hashText) || !isHash(target)) {
        std::cerr << "[POW] Refusing a non-canonical hash or target.\n";
        return false;
    }
    if (hashText > target) return false;  // equal-length lowercase hex: text order is numeric order
    std::cerr << "[MINING SUCCESS] Hash below target!" << std::endl;
    std::cerr << "  Hash:   " << hashText << std::endl;
    std::cerr << "  Target: " << target << std::endl;
    return true;
}

std::string Block::calculateHashPoWOrV() const { return calculateHashPoWOrV(buildPowHeader()); }

// `header` must come from this same block: only `bits`, `nonce` and the two profile fields are
// read from the object, and the header is not compared with it.
std::string Block::calculateHashPoWOrV(const std::vector<uint8_t>& header) const {
    const uint32_t expectedMiB = OrvanePoWOrV::ramBufferMiB(bits, HARDCORE_POWORV_SCALING);
    const uint32_t expectedSteps = OrvanePoWOrV::ramWalkSteps(bits, HARDCORE_POWORV_SCALING);
    // The block states its own memory profile, so it is compared with the one `bits` demands
    // before the hash is computed.
    if (vramMB != expectedMiB || ramWalkSteps != expectedSteps) {
        std::cerr << "[VALIDATION ERROR] PoWOrV profile mismatch: block has " + std::to_string(vramMB) + " MB/" +
                         std::to_string(ramWalkSteps) + " steps, expected " + std::to_string(expectedMiB) + " MB/" +
                         std::to_string(expectedSteps) + " steps.\n";
        throw std::runtime_error("Block rejected: PoWOrV parameters violate network consensus (possible attack)");
    }
    return PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(header, bits, nonce));
}
