// The bytes of GET_ADDRESS_HISTORY and ADDRESS_HISTORY: the three request
// forms and the legacy and extended answers. Pure functions; integers are
// big-endian, ids travel as 32 raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::net {

inline constexpr uint32_t kHistoryPageRecords = 1000;
inline constexpr uint32_t kHistoryMaxOffset = 1000000;
inline constexpr uint32_t kHistoryNoNextOffset = 0xFFFFFFFFu;
inline constexpr size_t kHistoryMaxTextBytes = 256;

struct AddressHistoryRequest {
    std::string address;  // 40 lower-case hex characters
    bool extended = false;
    uint32_t offset = 0;  // only the 45-byte form carries one; the handler refuses one above kHistoryMaxOffset
};

// The request, or nullopt for a length other than 40, 41 or 45, a non-hex
// address or a form byte other than 1.
[[nodiscard]] std::optional<AddressHistoryRequest> parseAddressHistoryRequest(const std::string& payload);

struct LegacyHistoryRecord {
    std::array<uint8_t, 32> txid{};
    int64_t amount = 0;
    int32_t height = 0;
    int64_t timestamp = 0;
    bool coinbase = false;
    std::string memo;
};

enum class HistoryDirection : uint8_t { RECEIVED = 0, SENT = 1, COINBASE = 2 };

struct HistoryRecord {
    std::array<uint8_t, 32> txid{};
    int64_t amount = 0;
    int64_t fee = 0;
    int32_t height = -1;  // -1: pending
    int64_t timestamp = 0;
    HistoryDirection direction = HistoryDirection::RECEIVED;
    std::string counterparty;
    std::string memo;
};

[[nodiscard]] std::string encodeLegacyHistory(uint32_t tipHeight, const std::vector<LegacyHistoryRecord>& records);
// `tipHash` is 32 zero bytes for an empty chain.
[[nodiscard]] std::string encodeExtendedHistory(uint32_t tipHeight, uint32_t nextOffset,
                                                const std::array<uint8_t, 32>& tipHash,
                                                const std::vector<HistoryRecord>& records);

}  // namespace orvane::net
