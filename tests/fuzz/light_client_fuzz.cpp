// The light-client payloads on hostile bytes; the first byte picks the
// decoder: the requests a node serves (headers, Merkle proof, mempool state,
// transaction status, address history) and the answers the light wallet reads
// (headers, also through the header chain's check, Merkle proof, mempool
// state in its three forms, transaction status). Requests refuse with an
// empty result, answers with std::runtime_error; the header chain's check
// answers false and throws nothing for bytes. What decodes must encode back
// to the very bytes it came from.
#include <optional>
#include <stdexcept>
#include <string>

#include "chain/Genesis.h"
#include "fuzz/FuzzSupport.h"
#include "net/AddressHistoryWire.h"
#include "net/LightClientWire.h"
#include "net/LightHeaderChain.h"

using orvane::fuzz::check;
namespace wire = orvane::net;

namespace {

// The answer's value, or nothing when the decoder refused it.
template <typename Decode>
auto decodedOrNothing(Decode decode) -> std::optional<decltype(decode())> {
    try {
        return decode();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void headersRequest(std::string_view payload) {
    if (const auto request = wire::parseHeadersRequest(payload)) {
        check(wire::encodeHeadersRequest(request->start, request->count) == payload,
              "a headers request encodes to other bytes");
    }
}

void headers(std::string_view payload) {
    if (const auto entries = decodedOrNothing([&] { return wire::decodeHeaders(payload); })) {
        check(wire::encodeHeaders(*entries) == payload, "a headers answer encodes to other bytes");
    }
}

// The check a light wallet runs on the headers after its genesis block.
void headerChain(std::string_view payload) {
    static const Block genesis = Genesis::buildAlphaBlock();
    const wire::LocalHeaderSource local{
        [](int32_t height) -> std::optional<int64_t> {
            if (height == 0) return genesis.timestamp;
            return std::nullopt;
        },
        [] { return genesis; }};
    wire::LightHeaderChain chain({1, genesis.hash, genesis.bits, 0}, wire::kLightHeadersPerRequest, "", local);
    (void)chain.acceptHeaders(payload, wire::kLightHeadersPerRequest);
}

void merkleProofRequest(std::string_view payload) {
    if (const auto request = wire::parseMerkleProofRequest(payload)) {
        check(wire::encodeMerkleProofRequest(request->txid, request->blockHash) == payload,
              "a Merkle proof request encodes to other bytes");
    }
}

void merkleProof(std::string_view payload) {
    if (const auto proof = decodedOrNothing([&] { return wire::decodeMerkleProof(payload); })) {
        check(wire::encodeMerkleProof(*proof) == payload, "a Merkle proof encodes to other bytes");
    }
}

void mempoolStateRequest(std::string_view payload) {
    if (const auto request = wire::parseMempoolStateRequest(payload)) {
        check(wire::encodeMempoolStateRequest(request->address, request->form) == payload,
              "a mempool state request encodes to other bytes");
    }
}

void mempoolState(std::string_view payload, wire::MempoolStateForm form) {
    // The frame cap keeps a longer answer from ever reaching the decoder, and the encoder refuses one.
    if (payload.size() > wire::kMaxMempoolStateBytes) return;
    if (const auto state = decodedOrNothing([&] { return wire::decodeMempoolState(payload, form); })) {
        check(wire::encodeMempoolState(form, *state) == payload, "a mempool state encodes to other bytes");
    }
}

void plainMempoolState(std::string_view payload) { mempoolState(payload, wire::MempoolStateForm::Plain); }
void mempoolStateWithOutputs(std::string_view payload) { mempoolState(payload, wire::MempoolStateForm::Outputs); }
void classifiedMempoolState(std::string_view payload) { mempoolState(payload, wire::MempoolStateForm::Classified); }

void txStatusRequest(std::string_view payload) {
    if (const auto txid = wire::parseTxStatusRequest(payload)) {
        check(wire::encodeTxStatusRequest(*txid) == payload, "a status request encodes to other bytes");
    }
}

void txStatus(std::string_view payload) {
    if (const auto status = decodedOrNothing([&] { return wire::decodeTxStatus(payload); })) {
        check(wire::encodeTxStatus(*status) == payload, "a transaction status encodes to other bytes");
    }
}

// No encoder: the request is only read, and its address must be what the history is looked up by.
void addressHistoryRequest(std::string_view payload) {
    if (const auto request = wire::parseAddressHistoryRequest(std::string(payload))) {
        check(request->address.size() == 40 && request->address.find_first_not_of("0123456789abcdef") ==
                                                    std::string::npos,
              "an address history request names no lowercase address");
    }
}

constexpr void (*kDecoders[])(std::string_view) = {
    headersRequest,       headers,          headerChain,     merkleProofRequest,       merkleProof,
    mempoolStateRequest,  plainMempoolState, mempoolStateWithOutputs, classifiedMempoolState,
    txStatusRequest,      txStatus,         addressHistoryRequest};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [decoder, payload] = orvane::fuzz::select(data, size, std::size(kDecoders));
    if (decoder < std::size(kDecoders)) kDecoders[decoder](payload);
    return 0;
}
