// The Wallet record: copy and move with wiping, accessors, and loading keys
// from texts and vectors.
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "common/CryptoUtils.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/wallet_internal.h"

using orvane::secureWipe;
using orvane::wallet_detail::kCompressedKeyChars;
using orvane::wallet_detail::kEcdsaSecretChars;
using orvane::wallet_detail::kHybridPrivateChars;
using orvane::wallet_detail::kHybridPublicChars;
using orvane::wallet_detail::StringCleanser;

// Keeps one identity in two parallel forms: hex texts in publicKey and privateKey, and SPHINCS+
// bytes in pqPublicKey and pqSecretKey. A hybrid text is the ECDSA part followed by the SPHINCS+
// part, so 66 + 128 characters make a public text of 194 and 64 + 256 a private text of 320.
// overrideKeys fills the bytes from hybrid texts, while overridePQKeys starts from bytes and
// extends ECDSA-only texts. Both loaders copy their input to locals before they touch a field, and
// old secrets are wiped before they are replaced.
Wallet::Wallet(const Wallet& other)
    : privateKey(other.privateKey),
      publicKey(other.publicKey),
      address(other.address),
      mnemonic(other.mnemonic),
      bip39Seed(other.bip39Seed),
      pqPublicKey(other.pqPublicKey),
      pqSecretKey(other.pqSecretKey) {}

Wallet::Wallet(Wallet&& other) noexcept { takeFieldsFrom(other); }

Wallet& Wallet::operator=(const Wallet& other) {
    // Without this test a self-assignment would wipe the very secrets it is about to copy.
    if (this == &other) return *this;
    // Assigning to a string or vector may free its old buffer as it stands, so the old secrets are
    // wiped while this record still holds them.
    clearSensitive();
    privateKey = other.privateKey;
    publicKey = other.publicKey;
    address = other.address;
    mnemonic = other.mnemonic;
    bip39Seed = other.bip39Seed;
    pqPublicKey = other.pqPublicKey;
    pqSecretKey = other.pqSecretKey;
    return *this;
}

Wallet& Wallet::operator=(Wallet&& other) noexcept {
    if (this == &other) return *this;
    clearSensitive();
    takeFieldsFrom(other);
    return *this;
}

Wallet::~Wallet() { clearSensitive(); }

// The caller wipes this record's own secrets first, since a move may free the old buffers with
// their contents intact; a record under construction has none. The source must be a different
// object, because it ends up empty.
void Wallet::takeFieldsFrom(Wallet& other) noexcept {
    privateKey = std::move(other.privateKey);
    publicKey = std::move(other.publicKey);
    address = std::move(other.address);
    mnemonic = std::move(other.mnemonic);
    bip39Seed = std::move(other.bip39Seed);
    pqPublicKey = std::move(other.pqPublicKey);
    pqSecretKey = std::move(other.pqSecretKey);
    // A moved short string may leave its characters in the source's inline
    // buffer: wipe whatever the source still holds and empty its public part.
    other.clearSensitive();
    other.publicKey.clear();
    other.address.clear();
    other.pqPublicKey.clear();
}

// Leaves publicKey, address and pqPublicKey standing, so a caller that replaces the identity has
// to set those itself.
void Wallet::clearSensitive() noexcept {
    secureWipe(privateKey);
    secureWipe(mnemonic);
    secureWipe(bip39Seed);
    secureWipe(pqSecretKey);
}

void Wallet::setMnemonic(const std::string& text) {
    if (&text == &mnemonic || text == mnemonic) return;
    std::string replacement = text;
    // The old phrase is wiped before the swap, so the buffer that replacement frees on return no
    // longer holds it.
    secureWipe(mnemonic);
    mnemonic.swap(replacement);
}

// Prefers the stored bytes, else decodes the 128 characters after the compressed point into 64
// bytes. An empty result means no SPHINCS+ key; text that is not hex throws.
std::vector<uint8_t> Wallet::getPQPublicKey() const {
    if (!pqPublicKey.empty()) return pqPublicKey;
    if (publicKey.size() == kHybridPublicChars) return fromHex(publicKey.substr(kCompressedKeyChars));
    return {};
}

std::string Wallet::getPQPublicKeyHex() const {
    return OrvanePQ::PostQuantumCrypto::publicKeyToHex(getPQPublicKey());
}

// Either form counts if both of its halves are there; a public half only in bytes with a private
// half only in text gives false. The texts are judged by length alone.
bool Wallet::hasPQKeys() const noexcept {
    return (!pqPublicKey.empty() && !pqSecretKey.empty()) ||
           (publicKey.size() == kHybridPublicChars && privateKey.size() == kHybridPrivateChars);
}

// Length alone decides whether a text is hybrid; one of another size is stored as given and its
// SPHINCS+ field becomes empty. The mnemonic and bip39Seed are wiped and not refilled, so they do
// not outlive the keys they were stored with.
void Wallet::overrideKeys(const std::string& privateKeyText, const std::string& publicKeyText,
                          const std::string& addressText) {
    // Decode and copy everything first: the texts may be this record's own
    // fields, and a decoding error must leave the record as it was.
    std::vector<uint8_t> newPqPublic;
    if (publicKeyText.size() == kHybridPublicChars) newPqPublic = fromHex(publicKeyText.substr(kCompressedKeyChars));
    orvane::SecureBytes newPqSecret;
    if (privateKeyText.size() == kHybridPrivateChars) {
        std::string secretHex = privateKeyText.substr(kEcdsaSecretChars);
        StringCleanser cleanser(secretHex);
        newPqSecret = orvane::wallet_detail::secretFromHex(secretHex);
    }
    std::string newPrivate = privateKeyText;
    StringCleanser privateCleanser(newPrivate);
    std::string newPublic = publicKeyText;
    std::string newAddress = addressText;

    // Nothing from here on allocates, so the record changes as a whole once all decoding has
    // succeeded.
    clearSensitive();
    privateKey.swap(newPrivate);
    publicKey.swap(newPublic);
    address.swap(newAddress);
    pqPublicKey.swap(newPqPublic);
    pqSecretKey.swap(newPqSecret);
}

void Wallet::overridePQKeys(std::span<const uint8_t> pqPublic, std::span<const uint8_t> pqSecret) {
    using OrvanePQ::PostQuantumCrypto;
    if (pqPublic.size() != PostQuantumCrypto::kPublicKeyBytes || pqSecret.size() != PostQuantumCrypto::kSecretKeyBytes) {
        throw std::runtime_error("Non-canonical SPHINCS+ key lengths in wallet");
    }
    if (publicKey.size() == kHybridPublicChars &&
        publicKey.compare(kCompressedKeyChars, std::string::npos, PostQuantumCrypto::publicKeyToHex(pqPublic)) != 0) {
        throw std::runtime_error("Stored SPHINCS+ public key differs from the hybrid public key");
    }
    if (privateKey.size() == kHybridPrivateChars) {
        std::string storedHex = privateKey.substr(kEcdsaSecretChars);
        StringCleanser cleanser(storedHex);
        const orvane::SecureBytes stored = orvane::wallet_detail::secretFromHex(storedHex);
        // The four-iterator form compares lengths too, so a stored secret cannot match as a mere
        // prefix.
        if (!std::equal(stored.begin(), stored.end(), pqSecret.begin(), pqSecret.end())) {
            throw std::runtime_error("Stored SPHINCS+ private key differs from the hybrid private key");
        }
    }
    // Copies first: the spans may point into this record.
    std::vector<uint8_t> newPublic(pqPublic.begin(), pqPublic.end());
    orvane::SecureBytes newSecret(pqSecret.begin(), pqSecret.end());
    secureWipe(pqSecretKey);
    pqPublicKey.swap(newPublic);
    pqSecretKey.swap(newSecret);

    // Must follow the swap, because getPQPublicKeyHex reads pqPublicKey: 66 + 2 * 64 gives the
    // hybrid 194. A text that was already hybrid has been matched above and stays as it is.
    if (publicKey.size() == kCompressedKeyChars) publicKey += getPQPublicKeyHex();
    if (privateKey.size() == kEcdsaSecretChars) {
        std::string secretHex = orvane::hex::encodeLower(pqSecretKey);
        StringCleanser cleanser(secretHex);
        std::string extended;
        // Room for all 320 characters up front keeps append from growing the buffer, which would
        // free partial copies of the secret unwiped.
        extended.reserve(kHybridPrivateChars);
        extended.append(privateKey).append(secretHex);
        secureWipe(privateKey);
        privateKey.swap(extended);
    }
    std::cerr << "[PQ WALLET] Loaded PQ keys from file (pub: " << pqPublicKey.size()
              << " bytes, priv: " << pqSecretKey.size() << " bytes)" << std::endl;
}
