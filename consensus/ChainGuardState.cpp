/*
 * Turns a State into fixed-length big-endian bytes, and wraps those bytes either as the initial
 * commitment or as a checkpoint. Both forms and stateBytes go through appendState, so its field
 * order is part of every digest taken over them. Reading back is limited to checking a
 * checkpoint's frame and returning its height.
 */
#include "consensus/ChainGuardState.h"

#include <span>
#include <stdexcept>

#include "common/ByteIO.h"

namespace ChainGuardV1 {

namespace {

// Field order and widths are fixed: 136 weights and 136 gradients of 4 bytes, 8 features of 4,
// then 28 bytes of counters make 1148. A weight of -4096 is stored as 0, the initial 0 as 4096 and
// the initial bias 512 as 4608.
void appendState(orvane::ByteWriter& writer, const State& state) {
    // Unsigned arithmetic throughout, so the offsets wrap exactly as the
    // encoding defines them.
    for (const auto& row : state.weights)
        for (const int32_t weight : row) writer.writeBE<uint32_t>(static_cast<uint32_t>(weight) + WEIGHT_ENCODING_OFFSET);
    // Keeps the low 32 bits, which loses nothing for in-range features: after 199 samples a
    // gradient is at most 199 x 1024 x 1024 = 208666624 in magnitude, below 2^31. A gradient of -1
    // is stored as 0x7FFFFFFF.
    for (const auto& row : state.gradient)
        for (const int64_t gradient : row)
            writer.writeBE<uint32_t>(static_cast<uint32_t>(static_cast<uint64_t>(gradient)) + GRADIENT_ENCODING_OFFSET);
    for (const int32_t feature : state.previousFeatures) writer.writeBE<uint32_t>(static_cast<uint32_t>(feature));
    writer.writeBE<uint32_t>(state.sampleCount);
    writer.writeBE<uint64_t>(state.sumSquaredError);
    writer.writeBE<uint64_t>(state.lastLoss);
    writer.writeBE<uint32_t>(state.epochs);
    writer.writeBE<uint32_t>(state.lastEpochHeight);
}

std::string toString(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string stateBytes(const State& state) {
    orvane::ByteWriter writer(STATE_BYTES);
    appendState(writer, state);
    return toString(writer.bytes());
}

std::string initialCommitmentBytes() {
    orvane::ByteWriter writer(INITIAL_COMMITMENT_BYTES);
    // 16 header bytes, 593 of rules text, the line feed and 1148 of state add up to the 1758
    // reserved.
    writer.writeString(INITIAL_COMMITMENT_HEADER);
    writer.writeString(rulesText());
    writer.writeU8('\n');
    appendState(writer, State{});
    return toString(writer.bytes());
}

std::string encodeCheckpoint(std::string_view profileHash, uint32_t height, std::string_view tipHash,
                             const State& state) {
    if (profileHash.size() != 64 || tipHash.size() != 64)
        throw std::invalid_argument("ChainGuard checkpoint needs 64-character hashes");
    orvane::ByteWriter writer(CHECKPOINT_BYTES);
    writer.writeString(CHECKPOINT_MAGIC);
    writer.writeString(profileHash);
    writer.writeBE<uint32_t>(height);
    writer.writeString(tipHash);
    appendState(writer, state);
    std::string record = toString(writer.bytes());
    // The digest is computed from the 1288 bytes present before it is appended, so it does not
    // cover itself.
    record += sha3Hex(record);
    return record;
}

std::optional<uint32_t> wellFormedCheckpointHeight(std::string_view record, std::string_view profileHash) {
    // Must stay first: the fixed offsets below are within the record because its length is exact,
    // and substr throws when it starts past the end.
    if (record.size() != CHECKPOINT_BYTES) return std::nullopt;
    if (record.substr(0, CHECKPOINT_MAGIC.size()) != CHECKPOINT_MAGIC) return std::nullopt;
    if (record.substr(CHECKPOINT_PROFILE_OFFSET, 64) != profileHash) return std::nullopt;
    if (!isLowerHex64(record.substr(CHECKPOINT_TIP_OFFSET, 64))) return std::nullopt;
    if (sha3Hex(record.substr(0, CHECKPOINT_DIGEST_OFFSET)) != record.substr(CHECKPOINT_DIGEST_OFFSET)) return std::nullopt;

    orvane::ByteReader reader(asBytes(record.substr(CHECKPOINT_HEIGHT_OFFSET, 4)));
    const auto height = reader.readBE<uint32_t>("ChainGuard checkpoint height truncated");
    if (height >= CHECKPOINT_HEIGHT_LIMIT) return std::nullopt;
    return height;
}

}  // namespace ChainGuardV1
