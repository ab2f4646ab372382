/*
 * Turns one address's mempool view into the wire answer, all or nothing: the first entry that
 * cannot be represented throws and discards what was built. The form decides how far the work
 * goes, from reserved inputs alone, to pending outputs as well, to the tip and change flags on
 * top.
 */
#include "net/serving/MempoolStateAnswer.h"

#include <optional>
#include <stdexcept>

namespace wire = orvane::net;

namespace {

// Output indexes travel as uint32 but are read back as int32 by clients.
constexpr uint32_t kFirstInvalidIndex = 2147483648u;
constexpr uint8_t kChangeFlag = 2;

}  // namespace

wire::MempoolStateAnswer buildMempoolStateAnswer(const Node::MempoolAddressState& state, wire::MempoolStateForm form) {
    const bool withOutputs = form != wire::MempoolStateForm::Plain;
    // Plain passes 0 for the outputs, so a view with many of them is not refused for entries this
    // form never sends.
    const uint64_t bytes = wire::mempoolStatePayloadBytes(form, state.spentOutpoints.size(),
                                                          withOutputs ? state.unconfirmedOutputs.size() : 0);
    if (bytes > wire::kMaxMempoolStateBytes) throw std::runtime_error("mempool address state exceeds transport limit");

    wire::MempoolStateAnswer answer;
    if (form == wire::MempoolStateForm::Classified) {
        const std::optional<wire::Hash32> tip = wire::decodeHash32(state.tipHash);
        if (state.height < 0 || !tip) throw std::runtime_error("invalid mempool state tip");
        answer.tipHeight = state.height;
        answer.tipHash = *tip;
    }
    answer.pendingOutgoing = state.pendingOutgoing;
    answer.pendingIncoming = state.pendingIncoming;
    answer.reserved.reserve(state.spentOutpoints.size());
    for (const UTXOPointer& spent : state.spentOutpoints) {
        const std::optional<wire::Hash32> txid = wire::decodeHash32(spent.txid);
        // The sign is tested before the cast below, which would turn -1 into 4294967295.
        if (!txid || spent.outputIndex < 0) throw std::runtime_error("invalid reserved mempool input");
        answer.reserved.push_back({*txid, static_cast<uint32_t>(spent.outputIndex)});
    }
    if (!withOutputs) return answer;
    answer.pending.reserve(state.unconfirmedOutputs.size());
    for (const Node::MempoolSpendableOutput& output : state.unconfirmedOutputs) {
        const std::optional<wire::Hash32> txid = wire::decodeHash32(output.txid);
        // Index 2147483647 still passes; 2147483648 would read back as a negative int32.
        if (!txid || output.outputIndex >= kFirstInvalidIndex || output.amount < 1) {
            throw std::runtime_error("invalid pending mempool output");
        }
        // Change outputs carry the flag 2 in the Classified form only; the other form with outputs
        // sends 0 even for change.
        const uint8_t flag = form == wire::MempoolStateForm::Classified && output.isChange ? kChangeFlag : 0;
        answer.pending.push_back({*txid, output.outputIndex, output.amount, flag});
    }
    return answer;
}
