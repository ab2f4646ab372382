// Transactions from peers: decoded, admitted to the mempool with immediate
// relay and answered, with at most four validations at once in the node
// (each checks post-quantum signatures).
#include <exception>
#include <sstream>
#include <stdexcept>

#include "net/InFlightSlot.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

namespace {

constexpr uint64_t kMaxTransactionValidations = 4;

}  // namespace

void OrvaneNode::handleTransaction(int fd, const std::string& key, const std::string& payload) {
    const std::string size = std::to_string(payload.size());
    netLog("[DEBUG NETWORK] Received TRANSACTION msg from " + key + ". Payload size: " + size + " bytes.");
    // The slot has no early release here, so it stays taken through decoding, admission, saving
    // and the reply. With four taken, a fifth message gets an error answer before its payload is
    // parsed.
    const auto slot = InFlightSlot::tryTake(inFlightTransactionValidations, kMaxTransactionValidations);
    if (!slot) {
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Node is busy validating hybrid transactions; retry shortly");
        return;
    }
    try {
        std::istringstream in(payload, std::ios::in | std::ios::binary);
        const Transaction tx = Transaction::deserialize(in);
        // Leftover bytes have to be looked for: a valid transaction plus one extra byte makes peek
        // return that byte, and the throw reaches the catch below before the mempool is touched.
        if (in.peek() != std::char_traits<char>::eof()) {
            throw std::runtime_error("Transaction payload contains trailing non-canonical data");
        }
        netLog("[DEBUG NETWORK] Deserialized Tx ID: " + printableLogText(tx.id.substr(0, 8)) + "...");
        // Saving runs only after admission and before TX_ACCEPTED, so a refused transaction
        // triggers no save and the sender hears of acceptance once the save call has returned.
        if (node.addPendingTransaction(tx, true)) {
            node.savePendingTransactions();
            sendBinaryMessage(fd, MessageType::TX_ACCEPTED, tx.id);
        } else {
            sendBinaryMessage(fd, MessageType::REQUEST_ERROR, "Transaction rejected by consensus or mempool policy");
        }
    } catch (const std::exception& error) {
        netLog(std::string("[ERROR Tx INBOUND] Deserialization failed: ") + printableLogText(error.what()));
        netLog("[ERROR Tx INBOUND] Peer: " + key + " Payload size: " + size);
        sendBinaryMessage(fd, MessageType::REQUEST_ERROR, std::string("Malformed transaction: ") + error.what());
    }
}
