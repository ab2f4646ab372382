// The "ORVB" v1 block encoding: big-endian block fields followed by the
// little-endian transaction encodings. Every length and count is checked
// against its limit before anything is read or reserved for it.
#include <span>
#include <stdexcept>
#include <string_view>

#include "common/ByteIO.h"
#include "consensus/Block.h"
#include "consensus/BlockHex.h"
#include "consensus/ParsedBlockCost.h"
#include "pow/sha3_digest.h"

namespace {

using orvane::ByteReader;
using orvane::ByteWriter;

// Length in hex characters of a 32-byte hash. The reader also uses it as the upper limit for each
// hex text field.
constexpr size_t kHashTextLength = 64;
// Size with empty data, no commitments and no transactions: 42 bytes of fixed fields, four hashes
// of 2 + 64 bytes, 4 for the data length, 2 for each commitment length and 2 for the count make
// 316. The other 320 are checkpoint pairs of 16 bytes, so a change in their number must change
// this constant.
constexpr size_t kMinimalEncodingSize = 636;

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool isHash(std::string_view text) { return BlockHex::isCanonicalLowerHex(text, kHashTextLength); }
// Serves the two commitments, which a block may lack; the other hash fields must be present.
bool isEmptyOrHash(std::string_view text) { return text.empty() || isHash(text); }

// ---------------------------------------------------------------------------
// Encoding

void refuseUnencodable(const Block& block) {
    // Refuses the same field values as the decoder, so that a block is not written out that
    // fromRawData would then reject. The later steps of toRawData rely on these checks having
    // passed.
    const auto refuse = [](const char* text) { throw std::runtime_error(text); };
    if (block.index < 0) refuse("Cannot serialize a block with negative index");
    if (block.timestamp <= 0) refuse("Cannot serialize a block with invalid timestamp");
    if (!isHash(block.previousHash) || !isHash(block.hash) || !isHash(block.merkleRoot)) {
        refuse("Cannot serialize non-canonical block hash field");
    }
    if (!isHash(block.stateRoot)) refuse("Cannot serialize block without a 32-byte state root");
    if (block.data.size() > Block::HARDCORE_MAX_BLOCK_DATA_LEN) refuse("Cannot serialize oversized block data");
    // Tested ahead of the form, so that an overlong commitment is reported as oversized and not as
    // non-canonical.
    if (block.poworvCommitment.size() > Block::HARDCORE_MAX_COMMITMENT_LEN ||
        block.prevPoworvCommitment.size() > Block::HARDCORE_MAX_COMMITMENT_LEN) {
        refuse("Cannot serialize oversized PoWOrV commitment");
    }
    if (!isEmptyOrHash(block.poworvCommitment) || !isEmptyOrHash(block.prevPoworvCommitment)) {
        refuse("Cannot serialize non-canonical PoWOrV commitment");
    }
    if (block.transactions.size() > Block::HARDCORE_MAX_TX_COUNT) refuse("Cannot serialize too many transactions");
}

// Correct only after refuseUnencodable, because the constant counts four hashes of exactly 64
// characters. A block without transactions, with 10 bytes of data and one commitment, gives 636 +
// 10 + 64 = 710.
size_t encodedSize(const Block& block) {
    size_t size = kMinimalEncodingSize + block.data.size() + block.poworvCommitment.size() +
                  block.prevPoworvCommitment.size();
    for (const Transaction& tx : block.transactions) size += tx.encodedSize();
    return size;
}

void writeText16(ByteWriter& out, std::string_view text) { out.writePrefixedBE<uint16_t>(asBytes(text)); }

// Writes 42 bytes: 6 for magic and format version, which readMagicAndVersion takes, and 36 that
// readHeaderFields takes. Both sides must keep the same order and widths, because nothing in the
// encoding names a field.
void writeHeaderFields(ByteWriter& out, const Block& block) {
    out.writeBE<uint32_t>(Block::BLOCK_WIRE_MAGIC);
    out.writeBE<uint16_t>(Block::BLOCK_WIRE_VERSION);
    out.writeBE<int32_t>(block.index);
    out.writeBE<int64_t>(block.timestamp);
    out.writeBE<int32_t>(block.version);
    out.writeBE<uint64_t>(block.nonce);
    out.writeBE<uint32_t>(block.bits);
    out.writeBE<uint32_t>(block.vramMB);
    out.writeBE<uint32_t>(block.ramWalkSteps);
}

// ---------------------------------------------------------------------------
// Decoding

[[noreturn]] void refuseMalformed(std::string_view what) {
    // Callers pass the bare reason. The texts handed to the reader for short input carry this
    // prefix already and must not come through here.
    throw std::runtime_error("MALFORMED_BLOCK: " + std::string(what));
}

// A value equal to the limit passes. A previous hash length of 65 is reported as "prevHashLen=65
// exceeds HARDCORE_MAX_HASH_STR_LEN=64". T should be unsigned, since a negative value would turn
// into a huge one in the comparison.
template <typename T>
void refuseAboveLimit(T value, std::string_view field, std::string_view limitName, uint64_t limit) {
    if (value > limit) {
        throw std::runtime_error("ATTACK_DETECTED: " + std::string(field) + "=" + std::to_string(value) + " exceeds " +
                                 std::string(limitName) + "=" + std::to_string(limit));
    }
}

// A hex text field behind a 16-bit length: its texts and its limit.
struct HexField {
    const char* lengthShort;   // the input ends inside the length
    const char* lengthName;    // the length as the limit error names it
    // Only printed; the number compared against is kHashTextLength.
    const char* limitName;
    const char* dataShort;     // the input ends inside the text
    // Goes through refuseMalformed, so unlike the two texts for short input it has no prefix of
    // its own.
    const char* notCanonical;
    bool mayBeEmpty;
};

constexpr HexField kPreviousHash{"MALFORMED_BLOCK: Failed to read prevHashLen", "prevHashLen",
                                 "HARDCORE_MAX_HASH_STR_LEN", "MALFORMED_BLOCK: Failed to read previousHash data",
                                 "previous hash is not canonical lowercase hex", false};
constexpr HexField kHash{"MALFORMED_BLOCK: Failed to read hashLen", "hashLen", "HARDCORE_MAX_HASH_STR_LEN",
                         "MALFORMED_BLOCK: Failed to read hash data", "block hash is not canonical lowercase hex",
                         false};
constexpr HexField kMerkleRoot{"MALFORMED_BLOCK: Failed to read merkleLen", "merkleLen",
                               "HARDCORE_MAX_MERKLE_STR_LEN", "MALFORMED_BLOCK: Failed to read merkleRoot data",
                               "Merkle root is not canonical lowercase hex", false};
constexpr HexField kCommitment{"MALFORMED_BLOCK: Failed to read poworvCommitment length", "commitLen",
                               "HARDCORE_MAX_COMMITMENT_LEN", "MALFORMED_BLOCK: Failed to read poworvCommitment",
                               "PoWOrV commitment is not canonical lowercase hex", true};
constexpr HexField kPreviousCommitment{
    "MALFORMED_BLOCK: Failed to read prevPoworvCommitment length", "prevCommitLen", "HARDCORE_MAX_COMMITMENT_LEN",
    "MALFORMED_BLOCK: Failed to read prevPoworvCommitment", "previous PoWOrV commitment is not canonical lowercase hex",
    true};

// The limit stops lengths above 64 before the text is read. Shorter ones get past it and fail at
// the form check: 63 characters are refused for every field, and 0 is accepted only where
// mayBeEmpty is set.
std::string readHexField(ByteReader& in, const HexField& field) {
    const uint16_t length = in.readBE<uint16_t>(field.lengthShort);
    refuseAboveLimit(length, field.lengthName, field.limitName, kHashTextLength);
    std::string text = in.readString(length, field.dataShort);
    if (!(field.mayBeEmpty ? isEmptyOrHash(text) : isHash(text))) refuseMalformed(field.notCanonical);
    return text;
}

std::string readStateRoot(ByteReader& in) {
    const uint16_t length = in.readBE<uint16_t>("MALFORMED_BLOCK: Failed to read stateRootLen");
    // The exact length is demanded before the text is read, so 65 is reported as malformed here
    // and not as a limit exceeded.
    if (length != kHashTextLength) refuseMalformed("state root must be 64 hex chars");
    std::string text = in.readString(length, "MALFORMED_BLOCK: Failed to read state root");
    if (!isHash(text)) refuseMalformed("state root is not canonical lowercase hex");
    return text;
}

// The data where it lies in the encoding.
std::span<const uint8_t> readData(ByteReader& in) {
    const uint32_t length = in.readBE<uint32_t>("MALFORMED_BLOCK: Failed to read dataLen");
    // Comes before the read, so an excessive length is reported as such even when the input is too
    // short to hold that much data.
    refuseAboveLimit(length, "dataLen", "HARDCORE_MAX_BLOCK_DATA_LEN", Block::HARDCORE_MAX_BLOCK_DATA_LEN);
    return in.readBytes(length, "MALFORMED_BLOCK: Failed to read data");
}

void readMagicAndVersion(ByteReader& in) {
    constexpr std::string_view kIncompatible = "INCOMPATIBLE_BLOCK: expected Orvane block wire format v1";
    // Magic and version take 4 + 2 bytes. Input too short for them gets the same answer as a
    // foreign format, so callers see one error for everything that is not this encoding.
    if (in.remaining() < 6) throw std::runtime_error(std::string(kIncompatible));
    const uint32_t magic = in.readBE<uint32_t>(kIncompatible);
    const uint16_t formatVersion = in.readBE<uint16_t>(kIncompatible);
    if (magic != Block::BLOCK_WIRE_MAGIC || formatVersion != Block::BLOCK_WIRE_VERSION) {
        throw std::runtime_error(std::string(kIncompatible));
    }
}

// Only the index and the timestamp are judged, by the same bounds as in refuseUnencodable. The
// version, bits and memory values are taken as they come, so checking them is left to the caller.
void readHeaderFields(ByteReader& in, Block& block) {
    block.index = in.readBE<int32_t>("MALFORMED_BLOCK: Failed to read index");
    if (block.index < 0) refuseMalformed("Block index is out of range");
    block.timestamp = in.readBE<int64_t>("MALFORMED_BLOCK: Failed to read timestamp");
    if (block.timestamp <= 0) refuseMalformed("Timestamp is out of range");
    block.version = in.readBE<int32_t>("MALFORMED_BLOCK: Failed to read version");
    block.nonce = in.readBE<uint64_t>("MALFORMED_BLOCK: Failed to read nonce");
    block.bits = in.readBE<uint32_t>("MALFORMED_BLOCK: Failed to read bits");
    block.vramMB = in.readBE<uint32_t>("MALFORMED_BLOCK: Failed to read vramMB");
    block.ramWalkSteps = in.readBE<uint32_t>("MALFORMED_BLOCK: Failed to read ramWalkSteps");
}

void readRamCheckpoints(ByteReader& in, Block& block) {
    for (Block::RamCheckpoint& pair : block.ramCheckpoints) {
        // Taking the 16 bytes in one piece means the input can run out only here, and the two
        // reads from the piece cannot come up short.
        ByteReader whole(in.readBytes(16, "MALFORMED_BLOCK: Failed to read checkpoint"));
        pair.first = whole.readBE<uint64_t>("MALFORMED_BLOCK: Failed to read checkpoint");
        pair.second = whole.readBE<uint64_t>("MALFORMED_BLOCK: Failed to read checkpoint");
    }
}

// Every field before the transaction count, the data left where it lies.
std::span<const uint8_t> readFieldsBeforeTransactions(ByteReader& in, Block& block) {
    // The order must match toRawData field by field. The data sits between the hash and the Merkle
    // root, but only its position is kept, so the returned span is valid only as long as the input
    // bytes are.
    readMagicAndVersion(in);
    readHeaderFields(in, block);
    block.previousHash = readHexField(in, kPreviousHash);
    block.hash = readHexField(in, kHash);
    const std::span<const uint8_t> data = readData(in);
    block.merkleRoot = readHexField(in, kMerkleRoot);
    block.stateRoot = readStateRoot(in);
    readRamCheckpoints(in, block);
    block.poworvCommitment = readHexField(in, kCommitment);
    block.prevPoworvCommitment = readHexField(in, kPreviousCommitment);
    return data;
}

uint16_t readTransactionCount(ByteReader& in) {
    const uint16_t count = in.readBE<uint16_t>("MALFORMED_BLOCK: Failed to read txCount");
    refuseAboveLimit(count, "txCount", "HARDCORE_MAX_TX_COUNT", Block::HARDCORE_MAX_TX_COUNT);
    return count;
}

// Charges each transaction to `cost` before it is built, when there is a meter.
void readTransactions(ByteReader& in, Block& block, uint16_t count, ParsedBlockCost* cost) {
    // Charged before the reserve below, so that a charge that throws leaves no memory taken for
    // the declared count. The cast makes the product 64 bits wide.
    if (cost != nullptr) cost->charge(uint64_t{count} * sizeof(Transaction));
    block.transactions.reserve(count);
    // One warning line for the whole block: a peer's block of non-canonical
    // outputs must not turn into a line per output in the log.
    size_t nonCanonicalAddresses = 0;
    for (uint16_t i = 0; i < count; ++i) {
        // Both overloads read the same encoding and share one counter for the block; only the
        // metering differs.
        block.transactions.push_back(cost != nullptr ? Transaction::deserialize(in, nonCanonicalAddresses, *cost)
                                                     : Transaction::deserialize(in, nonCanonicalAddresses));
    }
    // Comes after the loop, so a block that fails to decode leaves no warning about its addresses.
    Transaction::warnNonCanonicalAddresses(nonCanonicalAddresses, "block");
}

// Both entry points pass through here before a reader exists. Empty input gets the same message as
// oversized input, and a size exactly at the limit is accepted.
std::span<const uint8_t> asEncoding(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > Block::HARDCORE_MAX_BLOCK_SIZE) {
        refuseMalformed("serialized block exceeds consensus limit");
    }
    return asBytes(bytes);
}

// A null cost means decoding without a meter. The block is returned only when every byte has been
// used; an exception on the way discards what was built so far.
Block decodeWhole(std::string_view bytes, ParsedBlockCost* cost) {
    ByteReader in(asEncoding(bytes));
    Block block;
    const std::span<const uint8_t> data = readFieldsBeforeTransactions(in, block);
    // The data is still only a view into the input here, so its cost is charged before the copy is
    // made.
    if (cost != nullptr) cost->charge(stringHeapBytes(data.size()));
    block.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
    readTransactions(in, block, readTransactionCount(in), cost);
    // Without this check, different inputs could decode to the same block.
    if (!in.atEnd()) refuseMalformed("Trailing data after block");
    return block;
}

}  // namespace

std::string Block::toRawData() const {
    // Must stay first: the size estimate and the 16-bit count below depend on its checks.
    refuseUnencodable(*this);

    ByteWriter out(encodedSize(*this));
    writeHeaderFields(out, *this);
    writeText16(out, previousHash);
    writeText16(out, hash);
    // The data has a 32-bit length, while the hex texts use 16 bits.
    out.writePrefixedBE<uint32_t>(asBytes(data));
    writeText16(out, merkleRoot);
    writeText16(out, stateRoot);
    // The encoding has no count of pairs; the reader takes as many as its own block holds.
    for (const RamCheckpoint& pair : ramCheckpoints) {
        out.writeBE<uint64_t>(pair.first);
        out.writeBE<uint64_t>(pair.second);
    }
    writeText16(out, poworvCommitment);
    writeText16(out, prevPoworvCommitment);
    out.writeBE<uint16_t>(static_cast<uint16_t>(transactions.size()));
    for (const Transaction& tx : transactions) tx.serialize(out);

    // The total has to be tested separately, because the checks above look at each field alone and
    // not at the sum of the transactions.
    if (out.size() > HARDCORE_MAX_BLOCK_SIZE) {
        throw std::runtime_error("Cannot serialize block above the 16 MiB consensus limit");
    }
    return {reinterpret_cast<const char*>(out.bytes().data()), out.size()};
}

Block Block::fromRawData(std::string_view bytes) { return decodeWhole(bytes, nullptr); }

Block Block::fromRawData(std::string_view bytes, ParsedBlockCost& cost) { return decodeWhole(bytes, &cost); }

// Stops after the transaction count: the transactions are neither decoded nor checked, and bytes
// after the count go unnoticed. The returned block has no transactions and no data; the declared
// count and the digest stand in for them. Success here therefore does not mean that fromRawData
// would accept the same bytes.
EncodedBlockHeader Block::headerFromRawData(std::string_view bytes) {
    ByteReader in(asEncoding(bytes));
    EncodedBlockHeader header;
    const std::span<const uint8_t> data = readFieldsBeforeTransactions(in, header.block);
    header.transactionCount = readTransactionCount(in);
    // Hashes the data where it lies in the input, which spares a copy.
    header.dataDigest = PoWOrV::finalHashSHA3(data);
    return header;
}
