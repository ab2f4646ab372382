// A transaction and its one byte encoding: little-endian and self-delimiting,
// used inside blocks, in the persisted mempool and on the wire. Also the two
// digests over it: the transaction id and the signing hash of one grouped
// witness. Plain values with no lock; every function is pure and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ParsedBlockCost;

namespace orvane {
class ByteReader;
class ByteWriter;
}  // namespace orvane

// One spent output: the creating transaction, its output index, and the
// witness (shared by any number of inputs) that authorises the spend.
struct TransactionInput {
    std::string previousTxId;
    int32_t outputIndex = 0;
    uint16_t witnessIndex = 0;

    // Writes one input; throws std::runtime_error for an over-long id or a negative index.
    void serialize(std::ostream& out) const;
    void serialize(orvane::ByteWriter& out) const;
    // Reads one input; throws std::runtime_error on a short read or a limit.
    [[nodiscard]] static TransactionInput deserialize(std::istream& in);
    [[nodiscard]] static TransactionInput deserialize(orvane::ByteReader& in);

    bool operator==(const TransactionInput&) const = default;
};

// One payment: an amount in orvlings to a 40-hex address.
struct TransactionOutput {
    int64_t amount = 0;
    std::string receiverAddress;

    TransactionOutput() = default;
    TransactionOutput(int64_t amount_, std::string receiverAddress_)
        : amount(amount_), receiverAddress(std::move(receiverAddress_)) {}
    // Address first: the form the genesis and payment builders use.
    TransactionOutput(std::string receiverAddress_, int64_t amount_)
        : amount(amount_), receiverAddress(std::move(receiverAddress_)) {}

    // Writes one output; throws std::runtime_error for a negative amount or an over-long address.
    void serialize(std::ostream& out) const;
    void serialize(orvane::ByteWriter& out) const;
    // Reads one output; a non-canonical address is kept and warned about on stderr.
    [[nodiscard]] static TransactionOutput deserialize(std::istream& in);
    [[nodiscard]] static TransactionOutput deserialize(orvane::ByteReader& in);

    bool operator==(const TransactionOutput&) const = default;
};

// One grouped witness: a hybrid public key with its ECDSA and SPHINCS+
// signatures. The wire carries the key first; memory keeps this order.
struct TransactionWitness {
    std::string ecdsaSignature;       // lowercase hex of a DER signature
    std::string hybridPublicKey;      // hex of the 33-byte ECDSA key and the 64-byte SPHINCS+ key
    std::vector<uint8_t> pqSignature; // raw SPHINCS+ signature

    // Writes key, ECDSA signature, SPHINCS+ signature; throws std::runtime_error above a limit.
    void serialize(std::ostream& out) const;
    void serialize(orvane::ByteWriter& out) const;
    // Reads one witness; throws std::runtime_error on a short read or a limit.
    [[nodiscard]] static TransactionWitness deserialize(std::istream& in);
    [[nodiscard]] static TransactionWitness deserialize(orvane::ByteReader& in);

    bool operator==(const TransactionWitness&) const = default;
};

// A transaction without inputs and witnesses is a coinbase.
struct Transaction {
    static constexpr uint32_t HARDCORE_MAX_TXID_LEN = 64;
    static constexpr uint32_t HARDCORE_MAX_TX_INPUTS = 1000;
    static constexpr uint32_t HARDCORE_MAX_TX_OUTPUTS = 1000;
    static constexpr uint32_t HARDCORE_MAX_TX_WITNESSES = 1000;
    static constexpr uint32_t HARDCORE_MAX_TX_MESSAGE_LEN = 256;
    static constexpr uint32_t HARDCORE_MAX_ECDSA_SIG_LEN = 144;
    static constexpr uint32_t HARDCORE_MAX_HYBRID_KEY_LEN = 194;
    static constexpr uint32_t HARDCORE_MAX_PQ_SIG_LEN = 49856;
    static constexpr uint32_t HARDCORE_MAX_PQ_PUBKEY_LEN = 64;  // SPHINCS+ public key, bytes
    static constexpr uint32_t HARDCORE_MAX_ADDRESS_LEN = 40;

    // Domain tags of the two digests; each is hashed with its terminating NUL.
    static constexpr std::string_view TXID_DOMAIN_TAG = "ORVANE-TXID-V1-GROUPED-WITNESS";
    static constexpr std::string_view SIGNING_DOMAIN_TAG = "ORVANE-TX-SIGN-V1-GROUPED-WITNESS";

    // The warning for outputs whose address is not 40 lowercase hex digits.
    static constexpr std::string_view NON_CANONICAL_ADDRESS_WARNING =
        "[WARNING] Transaction output contains a non-canonical address.";

    std::string id;
    std::vector<TransactionInput> inputs;
    std::vector<TransactionOutput> outputs;
    std::vector<TransactionWitness> witnesses;
    int64_t timestamp = 0;
    std::string message;

    // Checks every limit (and no more witnesses than inputs), then writes the
    // encoding; throws std::runtime_error. Nothing reaches the stream when a
    // check fails.
    void serialize(std::ostream& out) const;
    void serialize(orvane::ByteWriter& out) const;

    // The length of the encoding in bytes (whether or not the limits allow it to be written).
    [[nodiscard]] size_t encodedSize() const noexcept;

    // Reads one encoding and leaves whatever follows unread; throws
    // std::runtime_error on a short read, a limit (timestamp 0 included) or a
    // broken witness grouping. Non-canonical output addresses are kept, with
    // one warning line on stderr for the transaction that carries their count.
    [[nodiscard]] static Transaction deserialize(std::istream& in);
    [[nodiscard]] static Transaction deserialize(orvane::ByteReader& in);
    // The same, but adds the non-canonical addresses to the caller's count and
    // writes nothing: a decoder of many transactions warns once for all.
    [[nodiscard]] static Transaction deserialize(orvane::ByteReader& in, size_t& nonCanonicalAddresses);
    // The same, charging every allocation for the transaction's parts (its
    // strings, lists and signatures; not the Transaction object itself) to
    // `cost` before it is made; throws what the meter throws.
    [[nodiscard]] static Transaction deserialize(orvane::ByteReader& in, size_t& nonCanonicalAddresses,
                                                 ParsedBlockCost& cost);
    // Writes the warning line for `count` (> 0) non-canonical addresses read
    // in one record ("transaction", "block"); nothing for 0.
    static void warnNonCanonicalAddresses(size_t count, std::string_view record);

    // The id: 64 lowercase hex characters of SHA3-256 over the tagged body
    // (every field but `id`, signatures included). Throws std::runtime_error
    // when a limit is broken.
    [[nodiscard]] std::string calculateId() const;

    // The digest that both signatures of witness `witnessIndex` sign: every
    // field but `id` and the signatures. Throws std::out_of_range for a bad
    // index and std::runtime_error when a limit is broken.
    [[nodiscard]] std::string serializeForSigning(int witnessIndex) const;

    bool operator==(const Transaction&) const = default;
};
