/*
 * Converts transactions and their parts to and from little-endian bytes, and computes the
 * transaction id and the hash each witness signs. Decoding is written once as templates over a
 * source, either a byte span or a stream, and checks each length and count before allocating for
 * it. Encoding goes the other way: limits are checked first, then unchecked field writers append
 * the bytes. Both digests reuse those writers behind a domain tag, so a change in field order or
 * width alters the encoding, the ids and the signing hashes together.
 */
#include "consensus/Transaction.h"

#include <array>
#include <iostream>
#include <span>
#include <stdexcept>

#include "common/ByteIO.h"
#include "consensus/ParsedBlockCost.h"
#include "crypto/hex.h"
#include "pow/sha3_digest.h"

namespace {

using orvane::ByteReader;
using orvane::ByteWriter;

// Shared by validateUnsignedTransactionFields and decodeWitnesses, so writing and reading refuse
// with the same text.
constexpr std::string_view kCoinbaseRule =
    "coinbase must have no witnesses and regular transactions must have witnesses";

// ---------------------------------------------------------------------------
// Limits

void requireAtMost(uint64_t value, uint64_t limit, std::string_view name) {
    if (value > limit) {
        throw std::runtime_error(std::string(name) + " exceeds consensus limit (" + std::to_string(value) + " > " +
                                 std::to_string(limit) + ")");
    }
}

void checkInputLimits(const TransactionInput& input) {
    requireAtMost(input.previousTxId.size(), Transaction::HARDCORE_MAX_TXID_LEN, "previous transaction id");
    // The decoder refuses an index with the top bit set, so a negative one must not be written.
    if (input.outputIndex < 0) throw std::runtime_error("negative transaction output index");
}

void checkWitnessLimits(const TransactionWitness& witness) {
    requireAtMost(witness.ecdsaSignature.size(), Transaction::HARDCORE_MAX_ECDSA_SIG_LEN, "ECDSA witness signature");
    requireAtMost(witness.hybridPublicKey.size(), Transaction::HARDCORE_MAX_HYBRID_KEY_LEN,
                  "hybrid witness public key");
    requireAtMost(witness.pqSignature.size(), Transaction::HARDCORE_MAX_PQ_SIG_LEN, "post-quantum witness signature");
}

// Every limit except the length of `id`, which neither digest covers.
void validateUnsignedTransactionFields(const Transaction& tx) {
    if (tx.timestamp < 1) throw std::runtime_error("transaction timestamp is out of range");
    requireAtMost(tx.inputs.size(), Transaction::HARDCORE_MAX_TX_INPUTS, "transaction input count");
    requireAtMost(tx.outputs.size(), Transaction::HARDCORE_MAX_TX_OUTPUTS, "transaction output count");
    requireAtMost(tx.witnesses.size(), Transaction::HARDCORE_MAX_TX_WITNESSES, "transaction witness count");
    requireAtMost(tx.message.size(), Transaction::HARDCORE_MAX_TX_MESSAGE_LEN, "transaction message");
    // Compares emptiness, not counts: no inputs with no witnesses passes, and so do three inputs
    // with one witness. No inputs with one witness fails, as do inputs without witnesses.
    if (tx.inputs.empty() != tx.witnesses.empty()) throw std::runtime_error(std::string(kCoinbaseRule));
    for (const TransactionInput& input : tx.inputs) {
        checkInputLimits(input);
        // Indices count from 0, so with two witnesses an input may name 0 or 1. Several inputs may
        // name the same witness.
        if (input.witnessIndex >= tx.witnesses.size()) {
            throw std::runtime_error("transaction input references missing witness");
        }
    }
    for (const TransactionWitness& witness : tx.witnesses) checkWitnessLimits(witness);
    for (const TransactionOutput& output : tx.outputs) {
        requireAtMost(output.receiverAddress.size(), Transaction::HARDCORE_MAX_ADDRESS_LEN, "receiver address");
    }
}

// ---------------------------------------------------------------------------
// Field writers shared by the encoding and both digest preimages. They check
// nothing: callers validate first.

std::span<const uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A 2-byte length, then the characters. readLimitedString reads this form back.
void writeShortString(ByteWriter& out, std::string_view text) { out.writePrefixedLE<uint16_t>(asBytes(text)); }

void writeCount(ByteWriter& out, size_t count) {
    // Without this check the cast would wrap, and 65536 elements would be announced as 0.
    if (count > UINT16_MAX) throw std::length_error("Element count too large for its prefix");
    out.writeLE<uint16_t>(static_cast<uint16_t>(count));
}

void writeInputFields(ByteWriter& out, const TransactionInput& input) {
    // decodeInput reads the same order and widths. With a 64-character previous id an input takes
    // 2 + 64 + 4 + 2 = 72 bytes.
    writeShortString(out, input.previousTxId);
    out.writeLE<int32_t>(input.outputIndex);
    out.writeLE<uint16_t>(input.witnessIndex);
}

void writeOutputFields(ByteWriter& out, const TransactionOutput& output) {
    out.writeLE<int64_t>(output.amount);
    writeShortString(out, output.receiverAddress);
}

void writeWitnessFields(ByteWriter& out, const TransactionWitness& witness) {
    writeShortString(out, witness.hybridPublicKey);
    writeShortString(out, witness.ecdsaSignature);
    // This signature has a 4-byte length where the two strings before it have 2 bytes;
    // decodeWitness reads each accordingly.
    out.writePrefixedLE<uint32_t>(witness.pqSignature);
}

// The part that the id and the signing hash have in common. Transaction::serialize writes the same
// fields in the same order, but through the checking methods of the elements.
void writeInputsOutputsMessage(ByteWriter& out, const Transaction& tx) {
    writeCount(out, tx.inputs.size());
    for (const TransactionInput& input : tx.inputs) writeInputFields(out, input);
    writeCount(out, tx.outputs.size());
    for (const TransactionOutput& output : tx.outputs) writeOutputFields(out, output);
    writeShortString(out, tx.message);
}

// Bytes of every field behind `id` (the shared part of the encoding and the
// id preimage), so that a writer can reserve once: a multi-megabyte
// transaction would otherwise be copied at every doubling of its buffer.
size_t bodySize(const Transaction& tx) noexcept {
    // The timestamp, three counts and the message with its length prefix: 16 bytes for an empty
    // transaction. One output with a 40-character address adds 50, giving 66. A change to any
    // field writer has to be repeated here.
    size_t size = 8 + 2 + 2 + 2 + tx.message.size() + 2;
    for (const TransactionInput& input : tx.inputs) size += 2 + input.previousTxId.size() + 4 + 2;
    for (const TransactionOutput& output : tx.outputs) size += 8 + 2 + output.receiverAddress.size();
    for (const TransactionWitness& witness : tx.witnesses) {
        size += 2 + witness.hybridPublicKey.size() + 2 + witness.ecdsaSignature.size() + 4 + witness.pqSignature.size();
    }
    return size;
}

void writeDomainTag(ByteWriter& out, std::string_view tag) {
    out.writeString(tag);
    // The zero byte marks the end of the tag, so a tag that begins with another one still leads to
    // different bytes.
    out.writeU8(0);
}

void writeToStream(std::ostream& stream, const ByteWriter& bytes) {
    stream.write(reinterpret_cast<const char*>(bytes.bytes().data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Byte sources for the decoder: a bounds-checked span, or a stream read
// field by field so that whatever follows the transaction stays unread.

// The span source charges what it is about to allocate to a cost meter,
// when it has one, before it allocates.
class SpanSource {
public:
    // Holds the caller's reader by reference, so decoding advances the caller's position. Without
    // a meter the charges do nothing.
    explicit SpanSource(ByteReader& reader, ParsedBlockCost* cost = nullptr) noexcept : reader_(reader), cost_(cost) {}

    template <typename T>
    [[nodiscard]] T readLE(std::string_view whatIfShort) {
        return reader_.readLE<T>(whatIfShort);
    }
    [[nodiscard]] bool readString(size_t count, std::string& out) {
        // Tested before the charge and the allocation, so a length that promises more than the
        // input holds costs no memory. The false result lets the caller throw its own message.
        if (reader_.remaining() < count) return false;
        // A string of up to 15 characters costs nothing, a 40-character address 41 bytes and a
        // 64-character id 65.
        charge(stringHeapBytes(count));
        out = reader_.readString(count, {});
        return true;
    }
    [[nodiscard]] bool readBytes(size_t count, std::vector<uint8_t>& out) {
        if (reader_.remaining() < count) return false;
        charge(count);
        out = reader_.readByteVector(count, {});
        return true;
    }
    void charge(uint64_t bytes) {
        if (cost_ != nullptr) cost_->charge(bytes);
    }

private:
    ByteReader& reader_;
    ParsedBlockCost* cost_;
};

// Offers the same operations as SpanSource, so the decoding templates accept either. It cannot
// tell how much input is left, so it allocates first and finds a short read afterwards.
class StreamSource {
public:
    explicit StreamSource(std::istream& in) noexcept : in_(in) {}

    template <typename T>
    [[nodiscard]] T readLE(std::string_view whatIfShort) {
        // Takes exactly the bytes of one number from the stream, then lets ByteReader assemble
        // them in little-endian order, so both sources share that conversion.
        std::array<uint8_t, sizeof(T)> buffer{};
        if (!readRaw(buffer.data(), buffer.size())) throw std::runtime_error(std::string(whatIfShort));
        ByteReader reader(buffer);
        return reader.readLE<T>(whatIfShort);
    }
    // A stream is the node's own record (the persisted mempool): nothing to charge.
    void charge(uint64_t /*bytes*/) noexcept {}
    // Callers check `count` against its limit before asking, so the buffer is bounded.
    [[nodiscard]] bool readString(size_t count, std::string& out) {
        out.resize(count);
        return readRaw(out.data(), count);
    }
    [[nodiscard]] bool readBytes(size_t count, std::vector<uint8_t>& out) {
        out.resize(count);
        return readRaw(out.data(), count);
    }

private:
    bool readRaw(void* target, size_t count) {
        in_.read(static_cast<char*>(target), static_cast<std::streamsize>(count));
        // A short read sets the fail state. Reading up to the very last byte does not, so a
        // transaction that ends the stream still decodes.
        return !in_.fail();
    }

    std::istream& in_;
};

// ---------------------------------------------------------------------------
// Decoding, written once for both sources.

template <typename Source>
std::string readLimitedString(Source& source, size_t maxLen) {
    const uint16_t length = source.template readLE<uint16_t>("Failed to deserialize string length");
    // Refused on the announced length alone: with a limit of 40, a length of 41 throws before any
    // character is read or allocated.
    if (length > maxLen) {
        throw std::runtime_error("ATTACK_DETECTED: string len=" + std::to_string(length) +
                                 " exceeds maxLen=" + std::to_string(maxLen));
    }
    std::string text;
    if (!source.readString(length, text)) {
        const std::string error = "Failed to read string data of length " + std::to_string(length);
        std::cerr << error << '\n';
        throw std::runtime_error(error);
    }
    return text;
}

bool isCanonicalAddress(std::string_view address) {
    // The limit doubles as the exact length, so an empty or shorter address is not canonical.
    // decodeOutput still accepts such an address and merely counts it.
    if (address.size() != Transaction::HARDCORE_MAX_ADDRESS_LEN) return false;
    for (const char c : address) {
        if (!orvane::hex::isLowerDigit(c)) return false;
    }
    return true;
}

template <typename Source>
TransactionInput decodeInput(Source& source) {
    TransactionInput input;
    input.previousTxId = readLimitedString(source, Transaction::HARDCORE_MAX_TXID_LEN);
    // Read unsigned and then converted, so 0x80000000 and above turn negative and are refused; 0
    // to 2147483647 remain.
    input.outputIndex =
        static_cast<int32_t>(source.template readLE<uint32_t>("Failed to deserialize transaction output index"));
    if (input.outputIndex < 0) throw std::runtime_error("Transaction output index is out of range");
    // Cannot be checked yet, because the witnesses come last in the encoding; decodeWitnesses does
    // it once they are known.
    input.witnessIndex = source.template readLE<uint16_t>("Failed to deserialize transaction witness index");
    return input;
}

// Counts a non-canonical address instead of warning at once: the caller
// writes one line for the whole record, so a block of such outputs cannot
// flood the log.
template <typename Source>
TransactionOutput decodeOutput(Source& source, size_t& nonCanonicalAddresses) {
    TransactionOutput output;
    // As with the output index, a value with the top bit set turns negative and is refused. Zero
    // is accepted here.
    output.amount = static_cast<int64_t>(source.template readLE<uint64_t>("Failed to deserialize transaction amount"));
    if (output.amount < 0) throw std::runtime_error("Transaction amount is out of range");
    output.receiverAddress = readLimitedString(source, Transaction::HARDCORE_MAX_ADDRESS_LEN);
    if (!isCanonicalAddress(output.receiverAddress)) ++nonCanonicalAddresses;
    return output;
}

void writeNonCanonicalAddressWarning(size_t count, std::string_view scope) {
    if (count == 0) return;
    // The line is put together first and written in one piece. An empty scope, used for single
    // outputs, leaves out the count.
    std::string line(Transaction::NON_CANONICAL_ADDRESS_WARNING);
    if (!scope.empty()) line += " (" + std::to_string(count) + " in this " + std::string(scope) + ")";
    line += '\n';
    std::cerr << line;
}

template <typename Source>
TransactionWitness decodeWitness(Source& source) {
    TransactionWitness witness;
    witness.hybridPublicKey = readLimitedString(source, Transaction::HARDCORE_MAX_HYBRID_KEY_LEN);
    witness.ecdsaSignature = readLimitedString(source, Transaction::HARDCORE_MAX_ECDSA_SIG_LEN);
    const uint32_t pqLength = source.template readLE<uint32_t>("Failed to deserialize PQ witness signature length");
    // A 4-byte length can announce almost 4 GiB, and the stream source allocates before it reads,
    // so the limit has to be applied here.
    if (pqLength > Transaction::HARDCORE_MAX_PQ_SIG_LEN) {
        throw std::runtime_error("ATTACK_DETECTED: grouped PQ witness exceeds consensus limit");
    }
    if (!source.readBytes(pqLength, witness.pqSignature)) {
        throw std::runtime_error("Truncated grouped PQ witness signature");
    }
    return witness;
}

// Bundles a count's limit with the wording of its errors, so that readLimitedCount serves inputs
// and outputs alike.
struct CountField {
    std::string_view whatIfShort;  // the short-read text
    std::string_view name;         // the field as the refusal names it
    std::string_view limitName;    // the limit as the refusal names it
    uint32_t limit;
};

constexpr CountField kInputCount{"Failed to deserialize transaction input count", "numInputs",
                                 "HARDCORE_MAX_TX_INPUTS", Transaction::HARDCORE_MAX_TX_INPUTS};
constexpr CountField kOutputCount{"Failed to deserialize transaction output count", "numOutputs",
                                  "HARDCORE_MAX_TX_OUTPUTS", Transaction::HARDCORE_MAX_TX_OUTPUTS};

// The count is checked before anything is reserved for it.
template <typename Source>
uint16_t readLimitedCount(Source& source, const CountField& field) {
    const uint16_t count = source.template readLE<uint16_t>(field.whatIfShort);
    if (count > field.limit) {
        throw std::runtime_error("ATTACK_DETECTED: " + std::string(field.name) + "=" + std::to_string(count) +
                                 " exceeds " + std::string(field.limitName) + "=" + std::to_string(field.limit));
    }
    return count;
}

template <typename Source>
void decodeWitnesses(Source& source, Transaction& tx) {
    const uint16_t count = source.template readLE<uint16_t>("Failed to deserialize transaction witness count");
    // Needs the inputs already decoded. Their number is the bound, since witnesses may be shared
    // but not outnumber the inputs; without inputs any count above 0 is refused.
    if (count > tx.inputs.size()) {
        throw std::runtime_error("ATTACK_DETECTED: invalid grouped transaction witness count");
    }
    if (!tx.inputs.empty() && count == 0) throw std::runtime_error(std::string(kCoinbaseRule));
    // Pays for the array of witness objects before reserve allocates it. The contents of each
    // witness are charged separately as they are read.
    source.charge(uint64_t{count} * sizeof(TransactionWitness));
    tx.witnesses.reserve(count);
    for (uint16_t i = 0; i < count; ++i) tx.witnesses.push_back(decodeWitness(source));
    // Completes the check that decodeInput had to leave open: with one witness every input must
    // name index 0.
    for (const TransactionInput& input : tx.inputs) {
        if (input.witnessIndex >= tx.witnesses.size()) {
            throw std::runtime_error("transaction input references a missing grouped witness");
        }
    }
}

template <typename Source>
Transaction decodeTransaction(Source& source, size_t& nonCanonicalAddresses) {
    Transaction tx;
    // Stored as read; decoding does not recompute it. The reads from here on follow the order in
    // which Transaction::serialize writes.
    tx.id = readLimitedString(source, Transaction::HARDCORE_MAX_TXID_LEN);
    tx.timestamp = static_cast<int64_t>(source.template readLE<uint64_t>("Failed to deserialize transaction timestamp"));
    // Zero is refused too: the encoder, the id and the signing hash refuse
    // it, and whatever decodes must encode back to the same bytes.
    if (tx.timestamp < 1) throw std::runtime_error("Transaction timestamp is out of range");

    const uint16_t inputCount = readLimitedCount(source, kInputCount);
    // Charged and reserved for the full count at once, so push_back never regrows the array beyond
    // what was paid for.
    source.charge(uint64_t{inputCount} * sizeof(TransactionInput));
    tx.inputs.reserve(inputCount);
    for (uint16_t i = 0; i < inputCount; ++i) tx.inputs.push_back(decodeInput(source));

    const uint16_t outputCount = readLimitedCount(source, kOutputCount);
    source.charge(uint64_t{outputCount} * sizeof(TransactionOutput));
    tx.outputs.reserve(outputCount);
    for (uint16_t i = 0; i < outputCount; ++i) tx.outputs.push_back(decodeOutput(source, nonCanonicalAddresses));

    tx.message = readLimitedString(source, Transaction::HARDCORE_MAX_TX_MESSAGE_LEN);
    decodeWitnesses(source, tx);
    return tx;
}

// ---------------------------------------------------------------------------
// Digests

std::string hash256Hex(std::span<const uint8_t> bytes) { return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(bytes)); }

// Hashes the tag, the witness index, the timestamp, the inputs, outputs and message, and every
// witness's public key. The index gives each witness a different hash to sign for the same
// transaction.
std::string signingHash(const Transaction& tx, uint32_t witnessIndex) {
    constexpr std::string_view kFailure = "Failed to serialize transaction signing data";
    ByteWriter preimage;
    try {
        writeDomainTag(preimage, Transaction::SIGNING_DOMAIN_TAG);
        preimage.writeLE<uint32_t>(witnessIndex);
    } catch (const std::exception&) {
        throw std::runtime_error(std::string(kFailure));
    }
    // Stands between the two try blocks so that its specific messages reach the caller; failures
    // while writing are replaced by the one general text.
    validateUnsignedTransactionFields(tx);
    try {
        preimage.writeLE<int64_t>(tx.timestamp);
        writeInputsOutputsMessage(preimage, tx);
        writeCount(preimage, tx.witnesses.size());
        // The signatures are left out because they are made from this hash, so adding them
        // afterwards does not change it. The keys must already be in place.
        for (const TransactionWitness& witness : tx.witnesses) writeShortString(preimage, witness.hybridPublicKey);
    } catch (const std::exception&) {
        throw std::runtime_error(std::string(kFailure));
    }
    return hash256Hex(preimage.bytes());
}

}  // namespace

// ---------------------------------------------------------------------------
// Elements

void TransactionInput::serialize(ByteWriter& out) const {
    // Checked before the first byte is written, so a refused input leaves the writer unchanged.
    checkInputLimits(*this);
    writeInputFields(out, *this);
}

void TransactionOutput::serialize(ByteWriter& out) const {
    // Mirrors decodeOutput, which would refuse the same bytes on the way back.
    if (amount < 0) throw std::runtime_error("negative transaction amount");
    requireAtMost(receiverAddress.size(), Transaction::HARDCORE_MAX_ADDRESS_LEN, "receiver address");
    writeOutputFields(out, *this);
}

void TransactionWitness::serialize(ByteWriter& out) const {
    checkWitnessLimits(*this);
    writeWitnessFields(out, *this);
}

// Encodes into a buffer first, so an input that is refused puts nothing on the stream. The other
// stream overloads work the same way.
void TransactionInput::serialize(std::ostream& out) const {
    ByteWriter bytes;
    serialize(bytes);
    writeToStream(out, bytes);
}

void TransactionOutput::serialize(std::ostream& out) const {
    ByteWriter bytes;
    serialize(bytes);
    writeToStream(out, bytes);
}

void TransactionWitness::serialize(std::ostream& out) const {
    ByteWriter bytes;
    serialize(bytes);
    writeToStream(out, bytes);
}

TransactionInput TransactionInput::deserialize(std::istream& in) {
    StreamSource source(in);
    return decodeInput(source);
}

// Leaves the reader just behind the input, ready for whatever follows it. No meter is attached, so
// nothing is charged.
TransactionInput TransactionInput::deserialize(ByteReader& in) {
    SpanSource source(in);
    return decodeInput(source);
}

TransactionOutput TransactionOutput::deserialize(std::istream& in) {
    StreamSource source(in);
    size_t nonCanonical = 0;
    TransactionOutput output = decodeOutput(source, nonCanonical);
    // The count is 0 or 1 here, and the empty scope gives the plain warning without a number.
    writeNonCanonicalAddressWarning(nonCanonical, {});
    return output;
}

TransactionOutput TransactionOutput::deserialize(ByteReader& in) {
    SpanSource source(in);
    size_t nonCanonical = 0;
    TransactionOutput output = decodeOutput(source, nonCanonical);
    writeNonCanonicalAddressWarning(nonCanonical, {});
    return output;
}

TransactionWitness TransactionWitness::deserialize(std::istream& in) {
    StreamSource source(in);
    return decodeWitness(source);
}

TransactionWitness TransactionWitness::deserialize(ByteReader& in) {
    SpanSource source(in);
    return decodeWitness(source);
}

// ---------------------------------------------------------------------------
// Transaction

void Transaction::serialize(ByteWriter& out) const {
    // Checked separately because validateUnsignedTransactionFields leaves the id's length out.
    requireAtMost(id.size(), HARDCORE_MAX_TXID_LEN, "transaction id");
    validateUnsignedTransactionFields(*this);
    // Inputs share witnesses, so there are never more witnesses than inputs;
    // every decoder refuses such an encoding, so it is never written.
    if (witnesses.size() > inputs.size()) {
        throw std::runtime_error("ATTACK_DETECTED: invalid grouped transaction witness count");
    }

    writeShortString(out, id);
    out.writeLE<int64_t>(timestamp);
    writeCount(out, inputs.size());
    // The elements check themselves again while they are written. A negative amount is found at
    // its output, when earlier fields are already in the writer, so a caller must discard the
    // bytes after an exception.
    for (const TransactionInput& input : inputs) input.serialize(out);
    writeCount(out, outputs.size());
    for (const TransactionOutput& output : outputs) output.serialize(out);
    writeShortString(out, message);
    writeCount(out, witnesses.size());
    for (const TransactionWitness& witness : witnesses) witness.serialize(out);
}

void Transaction::serialize(std::ostream& out) const {
    // The exact size is reserved up front, and the stream receives nothing unless the whole
    // encoding succeeds.
    ByteWriter bytes(encodedSize());
    serialize(bytes);
    writeToStream(out, bytes);
}

Transaction Transaction::deserialize(std::istream& in) {
    StreamSource source(in);
    size_t nonCanonical = 0;
    Transaction tx = decodeTransaction(source, nonCanonical);
    warnNonCanonicalAddresses(nonCanonical, "transaction");
    return tx;
}

Transaction Transaction::deserialize(ByteReader& in) {
    size_t nonCanonical = 0;
    // Uses the counting overload and then warns once for the whole transaction, however many
    // addresses were counted.
    Transaction tx = deserialize(in, nonCanonical);
    warnNonCanonicalAddresses(nonCanonical, "transaction");
    return tx;
}

Transaction Transaction::deserialize(ByteReader& in, size_t& nonCanonicalAddresses) {
    SpanSource source(in);
    // Adds to the caller's counter without resetting it and writes no warning, so one count can
    // run over many transactions.
    return decodeTransaction(source, nonCanonicalAddresses);
}

Transaction Transaction::deserialize(ByteReader& in, size_t& nonCanonicalAddresses, ParsedBlockCost& cost) {
    // The same decoding with each allocation charged to the meter first; an exception from a
    // refused charge passes through to the caller.
    SpanSource source(in, &cost);
    return decodeTransaction(source, nonCanonicalAddresses);
}

void Transaction::warnNonCanonicalAddresses(size_t count, std::string_view record) {
    writeNonCanonicalAddressWarning(count, record);
}

// Adds the id and its 2-byte length to the body: 66 body bytes and a 64-character id make 132.
size_t Transaction::encodedSize() const noexcept { return 2 + id.size() + bodySize(*this); }

std::string Transaction::calculateId() const {
    // The stored id is not part of the preimage, so this works before an id is set and can be
    // compared with it afterwards.
    validateUnsignedTransactionFields(*this);
    ByteWriter preimage(TXID_DOMAIN_TAG.size() + 1 + bodySize(*this));
    try {
        writeDomainTag(preimage, TXID_DOMAIN_TAG);
        preimage.writeLE<int64_t>(timestamp);
        writeInputsOutputsMessage(preimage, *this);
        writeCount(preimage, witnesses.size());
        // Whole witnesses are hashed here, signatures included, unlike in the signing hash.
        // Signing therefore comes first, and replacing a signature changes the id.
        for (const TransactionWitness& witness : witnesses) writeWitnessFields(preimage, witness);
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to serialize transaction ID data");
    }
    return hash256Hex(preimage.bytes());
}

std::string Transaction::serializeForSigning(int witnessIndex) const {
    // The sign is tested before the cast, which would turn -1 into a huge index. A coinbase has no
    // witnesses, so every index throws.
    if (witnessIndex < 0 || static_cast<size_t>(witnessIndex) >= witnesses.size()) {
        throw std::out_of_range("Transaction signing witness index is out of range");
    }
    // The result is the hex digest to be signed, not the serialized fields.
    return signingHash(*this, static_cast<uint32_t>(witnessIndex));
}
