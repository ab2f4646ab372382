// The transaction decoder on hostile bytes, in both its forms: the bounded
// reader that blocks, the mempool and TRANSACTION use, and the stream form.
// A refusal is std::runtime_error, and both forms must refuse alike. What
// decodes must encode back to exactly the bytes it was read from, decode
// again to the same value and give an id: the node hashes every transaction
// it decodes.
#include <sstream>
#include <stdexcept>

#include "common/ByteIO.h"
#include "consensus/Transaction.h"
#include "fuzz/FuzzSupport.h"

using orvane::fuzz::check;

namespace {

bool streamRefuses(std::string_view bytes, Transaction& decoded) {
    std::istringstream stream{std::string(bytes)};
    try {
        decoded = Transaction::deserialize(stream);
        return false;
    } catch (const std::runtime_error&) {
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = orvane::fuzz::asText(data, size);
    orvane::ByteReader reader(orvane::fuzz::asBytes(bytes));
    Transaction tx;
    bool refused = false;
    try {
        tx = Transaction::deserialize(reader);
    } catch (const std::runtime_error&) {
        refused = true;
    }
    Transaction fromStream;
    check(streamRefuses(bytes, fromStream) == refused, "the stream and reader forms disagree on a refusal");
    if (refused) return 0;
    check(fromStream == tx, "the stream and reader forms decode different transactions");

    const std::string_view consumed = bytes.substr(0, reader.position());
    orvane::ByteWriter out;
    tx.serialize(out);
    check(orvane::fuzz::asText(out.bytes().data(), out.size()) == consumed,
          "a decoded transaction encodes to other bytes than it was read from");
    check(tx.encodedSize() == consumed.size(), "encodedSize differs from the encoding");

    orvane::ByteReader again(out.bytes());
    check(Transaction::deserialize(again) == tx && again.atEnd(), "the encoding decodes to another transaction");
    (void)tx.calculateId();
    return 0;
}
