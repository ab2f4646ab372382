/*
 * Converts entropy to an English mnemonic, checks a mnemonic's words and checksum, and stretches a
 * mnemonic with a passphrase into a seed. Encoding and checking mirror each other: both treat
 * entropy followed by the leading bits of its SHA-256 as one bit string, most significant bit
 * first, cut into 11-bit word indexes. Seed derivation is separate and works on the text alone, so
 * it accepts mnemonics that the check would reject.
 */
#include "crypto/bip39.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace orvane::bip39 {
namespace {

constexpr std::array<std::string_view, kWordListSize> kEnglish = {
#include "crypto/bip39_english.inc"
};

constexpr size_t kBitsPerWord = 11;
constexpr int kPbkdf2Rounds = 2048;
constexpr size_t kMaxTextBytes = 1 << 20;  // far above any mnemonic; keeps lengths inside int

// The word's index in the list, or -1 when it is not a list word.
int wordIndex(std::string_view word) noexcept {
    // The binary search needs the list in ascending byte order. An empty word matches nothing,
    // which is how leading, trailing and doubled blanks are refused.
    const auto found = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
    if (found == kEnglish.end() || *found != word) return -1;
    return static_cast<int>(found - kEnglish.begin());
}

// The checksum is a function of the secret entropy, so it is written into a
// buffer that wipes itself rather than returned by value.
void sha256Into(std::span<const uint8_t> data, WipedArray<32>& digest) {
    unsigned int written = 0;
    if (EVP_Digest(data.data(), data.size(), digest.bytes.data(), &written, EVP_sha256(), nullptr) != 1 ||
        written != digest.bytes.size()) {
        throw std::runtime_error("BIP39: SHA-256 failed");
    }
}

// Bit `index` (0 = most significant bit of byte 0) of the entropy followed by
// its checksum.
bool bitAt(std::span<const uint8_t> entropy, const std::array<uint8_t, 32>& checksum, size_t index) {
    const size_t entropyBits = entropy.size() * 8;
    // The entropy is whole bytes, so `index % 8` is right in both sources. With 16 bytes, index
    // 130 reads checksum byte 0 and shifts by 5, giving its third bit.
    const uint8_t byte = index < entropyBits ? entropy[index / 8] : checksum[(index - entropyBits) / 8];
    return (byte >> (7 - index % 8)) & 1;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::span<const std::string_view, kWordListSize> englishWords() noexcept { return kEnglish; }

std::string mnemonicFromEntropy(std::span<const uint8_t> entropy) {
    if (entropy.size() < kMinEntropyBytes || entropy.size() > kMaxEntropyBytes || entropy.size() % 4 != 0) {
        throw std::invalid_argument("BIP39 entropy must be 16, 20, 24, 28 or 32 bytes");
    }
    WipedArray<32> checksum;
    sha256Into(entropy, checksum);
    // One checksum bit per 4 bytes of entropy: 16 bytes give (128 + 4) / 11 = 12 words, 32 bytes
    // give (256 + 8) / 11 = 24.
    const size_t wordCount = (entropy.size() * 8 + entropy.size() / 4) / kBitsPerWord;

    std::string mnemonic;
    mnemonic.reserve(wordCount * 9);  // longest word plus a blank: the text never moves
    for (size_t word = 0; word < wordCount; ++word) {
        unsigned index = 0;
        for (size_t bit = 0; bit < kBitsPerWord; ++bit) {
            index = (index << 1) | (bitAt(entropy, checksum.bytes, word * kBitsPerWord + bit) ? 1u : 0u);
        }
        if (word != 0) mnemonic.push_back(' ');
        mnemonic.append(kEnglish[index]);
    }
    return mnemonic;
}

bool isValidMnemonic(std::string_view mnemonic) noexcept {
    // 24 words of 11 bits: 32 bytes of entropy and 8 checksum bits.
    WipedArray<33> wiped;
    std::array<uint8_t, 33>& bits = wiped.bytes;
    size_t wordCount = 0;
    size_t start = 0;
    bool valid = true;
    while (valid) {
        // Without another blank, find returns npos and the minimum clamps it to the end of the
        // text.
        const size_t end = std::min(mnemonic.find(' ', start), mnemonic.size());
        const int index = wordIndex(mnemonic.substr(start, end - start));
        // A 25th word is refused before its bits are stored, which keeps every position below 264,
        // the size of the buffer.
        if (index < 0 || wordCount == 24) {
            valid = false;
            break;
        }
        for (size_t bit = 0; bit < kBitsPerWord; ++bit) {
            if ((index >> (kBitsPerWord - 1 - bit)) & 1) {
                const size_t position = wordCount * kBitsPerWord + bit;
                // The first bit of the second word has position 11, so it sets 0x80 >> 3 = 0x10 in
                // byte 1.
                bits[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
            }
        }
        ++wordCount;
        if (end == mnemonic.size()) break;
        start = end + 1;
    }
    valid = valid && wordCount >= 12 && wordCount % 3 == 0;
    if (valid) {
        const size_t checksumBits = wordCount / 3;
        // For 12 words, 132 bits less 4 checksum bits leave 16 bytes, and the checksum sits in the
        // high bits of byte 16.
        const size_t entropyBytes = (wordCount * kBitsPerWord - checksumBits) / 8;
        // The function is noexcept, so a hashing failure must be caught here or it would end the
        // program; it counts as invalid.
        try {
            WipedArray<32> expected;
            sha256Into(std::span(bits).first(entropyBytes), expected);
            // The cast drops the bits above the low byte: 4 checksum bits give 0xf0, 8 give 0xff.
            const uint8_t mask = static_cast<uint8_t>(0xff << (8 - checksumBits));
            valid = (bits[entropyBytes] & mask) == (expected.bytes[0] & mask);
        } catch (const std::exception&) {
            valid = false;
        }
    }
    return valid;
}

SecureBytes mnemonicToSeed(std::string_view mnemonic, std::string_view passphrase) {
    // BIP39 calls for NFKD normalisation, which leaves ASCII unchanged, so refusing other text
    // makes that step unnecessary.
    if (!isAscii(mnemonic) || !isAscii(passphrase)) {
        throw std::invalid_argument("BIP39 mnemonic and passphrase must be ASCII text");
    }
    if (mnemonic.size() > kMaxTextBytes || passphrase.size() > kMaxTextBytes) {
        throw std::invalid_argument("BIP39 mnemonic or passphrase is too long");
    }
    SecureBytes salt;
    salt.reserve(8 + passphrase.size());
    const std::string_view prefix = "mnemonic";
    salt.insert(salt.end(), prefix.begin(), prefix.end());
    salt.insert(salt.end(), passphrase.begin(), passphrase.end());

    SecureBytes seed(kSeedBytes);
    if (PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()), salt.data(),
                          static_cast<int>(salt.size()), kPbkdf2Rounds, EVP_sha512(), static_cast<int>(seed.size()),
                          seed.data()) != 1) {
        throw std::runtime_error("BIP39: PBKDF2-HMAC-SHA512 failed");
    }
    return seed;
}

}  // namespace orvane::bip39
