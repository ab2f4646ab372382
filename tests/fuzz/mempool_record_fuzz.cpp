// The persisted mempool's stored value on hostile bytes, read the way the
// node reloads it: the count, each record against the byte budget, and each
// body as exactly one transaction encoding. The reader reports faults and
// never throws; a body's decoder refuses with std::runtime_error. A value
// read to its end must be what the writer makes of the same records, and a
// body that decodes must be the encoding of its transaction.
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/MempoolRecord.h"
#include "common/ByteIO.h"
#include "consensus/Transaction.h"
#include "fuzz/FuzzSupport.h"

using orvane::fuzz::check;

namespace {

void checkBody(std::string_view body) {
    orvane::ByteReader in(orvane::fuzz::asBytes(body));
    Transaction tx;
    try {
        tx = Transaction::deserialize(in);
    } catch (const std::runtime_error&) {
        return;
    }
    if (!in.atEnd()) return;  // the node refuses a body with bytes after its transaction
    orvane::ByteWriter out;
    tx.serialize(out);
    check(orvane::fuzz::asText(out.bytes().data(), out.size()) == body, "a stored transaction encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using MempoolRecord::Fault;
    const std::string_view value = orvane::fuzz::asText(data, size);
    MempoolRecord::Reader reader(value);
    if (reader.readCount() != Fault::None) return 0;
    check(reader.count() <= MempoolRecord::kMaxCount, "a count above the limit was taken");

    std::vector<std::string> bodies;
    uint64_t kept = 0;
    for (uint32_t i = 0; i < reader.count(); ++i) {
        std::string_view body;
        if (reader.readRecord(kept, body) != Fault::None) return 0;
        check(!body.empty() && body.size() <= MempoolRecord::kMaxRecordBytes, "a record length out of range was taken");
        check(kept + body.size() <= MempoolRecord::kByteBudget, "a record past the byte budget was taken");
        kept += body.size();
        checkBody(body);
        bodies.emplace_back(body);
    }
    if (reader.finish() != Fault::None) return 0;
    check(MempoolRecord::encode(bodies) == value, "a value read to its end differs from the writer's");
    return 0;
}
