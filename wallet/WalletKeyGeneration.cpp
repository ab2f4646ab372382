// Creating and restoring a hybrid wallet from a BIP39 mnemonic: the seed, the
// BIP32 master key as the ECDSA secret, and the SPHINCS+ key pair from a
// SHAKE256 of the seed under a fixed domain text.
#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <boost/format.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/bip39.h"
#include "crypto/hex.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/wallet_internal.h"

using orvane::secureWipe;
using orvane::wallet_detail::kEcdsaSecretBytes;
using orvane::wallet_detail::printProgress;
using orvane::wallet_detail::StringCleanser;
using orvane::wallet_detail::throwWalletError;
using orvane::wallet_detail::WipedBytes;

namespace {

using OpenSSL3Helpers::BnPtr;
using OpenSSL3Helpers::MdCtxPtr;

// The text is hashed after the seed. Changing one character gives other SPHINCS+ keys for every
// mnemonic, and phrases would no longer reproduce the wallets saved with them.
constexpr std::string_view kPqSeedDomain = "Orvane_SPHINCS+_v1_deterministic_seed";
// 256 bits of entropy plus 8 checksum bits make 264 bits, which at 11 bits a word is a 24-word
// phrase.
constexpr size_t kEntropyBytes = 32;

// Counts blanks, so words must be separated by exactly one: "a b c" has two blanks and gives 3,
// while a doubled blank counts as an extra word.
size_t wordCountOf(const std::string& mnemonic) { return std::count(mnemonic.begin(), mnemonic.end(), ' ') + 1; }

bool isAllowedWordCount(size_t count) { return count >= 12 && count <= 24 && count % 3 == 0; }

// Trims ASCII white space at both ends and lower-cases every character, in place.
void normalizeMnemonic(std::string& text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        secureWipe(text);
        return;
    }
    // With "  Abandon \n" the first kept character is at 2 and the last at 8. Cutting from 9 and
    // then dropping two leaves "Abandon", which becomes "abandon" below.
    text.erase(text.find_last_not_of(kWhiteSpace) + 1);
    text.erase(0, first);  // the caller wipes the whole buffer, the cut-off bytes included
    // Only A to Z are mapped, so the result does not depend on the locale. White space between
    // words is left as it is.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
}

// Runs a step and turns any failure into the wallet error of its category.
template <typename Step>
auto walletStep(const char* category, const char* message, Step&& step) {
    // The text of the inner exception is dropped, and the caller sees only the category and fixed
    // message.
    try {
        return step();
    } catch (const std::exception&) {
        throwWalletError(category, message);
    }
}

}  // namespace

// Runs one chain: entropy, mnemonic, seed, master key, key pairs. loadFromMnemonic repeats it from
// the mnemonic onwards, which is why the phrase alone brings back the same identity. A change to a
// shared step has to be made in both methods, or new wallets cannot be restored.
Wallet Wallet::generateNewWithMnemonic() {
    printProgress("WALLET_GENERATION", "Starting new wallet generation with mnemonic");
    Wallet wallet;
    try {
        {
            WipedBytes<kEntropyBytes> entropy;  // wiped on leaving this block, a failed draw included
            // RAND_bytes returns 1 only on success; after any other result the buffer must not be
            // used as entropy.
            if (RAND_bytes(entropy.bytes.data(), static_cast<int>(entropy.bytes.size())) != 1) {
                throwWalletError("ENTROPY_GENERATION", "Failed to generate secure entropy");
            }
            printProgress("ENTROPY", "Successfully generated 32 bytes of entropy (256-bit Post-Quantum)");
            printProgress("WORDLIST", "English BIP39 wordlist loaded successfully");  // compiled in
            // The mnemonic has to be made inside this block, because the entropy is wiped at its
            // end.
            wallet.mnemonic = walletStep("MNEMONIC_GENERATION", "Failed to generate mnemonic from entropy",
                                         [&] { return orvane::bip39::mnemonicFromEntropy(entropy.bytes); });
        }
        printProgress("MNEMONIC", (boost::format("Generated mnemonic with %1% words") % wordCountOf(wallet.mnemonic)).str());

        // The seed is kept in the record, not in a local, because generateKeysFromExtKey reads it
        // there for the SPHINCS+ pair and throws if it is empty.
        wallet.bip39Seed = walletStep("SEED_GENERATION", "Failed to generate seed from mnemonic",
                                      [&] { return orvane::bip39::mnemonicToSeed(wallet.mnemonic); });
        printProgress("SEED", (boost::format("Generated %1%-byte seed from mnemonic") % wallet.bip39Seed.size()).str());

        const orvane::bip32::ExtendedKey masterKey =
            walletStep("BIP32_MASTER_KEY", "Failed to generate BIP32 master key from seed",
                       [&] { return orvane::bip32::masterKeyFromSeed(wallet.bip39Seed); });
        printProgress("BIP32", "Generated BIP32 master key successfully");

        wallet.generateKeysFromExtKey(masterKey);
        if (!WalletBoostUtils::validateWalletIntegrity(wallet.privateKey, wallet.publicKey, wallet.address)) {
            throwWalletError("WALLET_CREATION", "Generated wallet is malformed");
        }
        printProgress("WALLET_CREATION", "New wallet with mnemonic created and validated successfully");
    } catch (const std::exception& error) {
        // The error is printed and passed on unchanged; the half-filled local wallet is dropped
        // with the exception.
        std::cerr << WalletBoostUtils::formatError("WALLET_GENERATION_FAILED", error.what()) << std::endl;
        throw;
    }
    return wallet;
}

void Wallet::loadFromMnemonic(const std::string& mnemonicText) {
    printProgress("MNEMONIC_LOAD", "Starting wallet restoration from mnemonic");
    // Work on a copy (the argument may be this record's own mnemonic) and
    // build the identity in a fresh record, so that a failure changes nothing.
    std::string normalized = mnemonicText;
    // Set up before the first check, so the working copy of the phrase is wiped on every way out.
    StringCleanser cleanser(normalized);
    try {
        normalizeMnemonic(normalized);
        // Tested before counting, because wordCountOf gives 1 for an empty text and the message
        // would name a wrong count.
        if (normalized.empty()) throwWalletError("MNEMONIC_VALIDATION", "Empty mnemonic provided");
        const size_t words = wordCountOf(normalized);
        // The count is checked first so that the message can name it; the words and their checksum
        // are tested only after that.
        if (!isAllowedWordCount(words)) {
            throwWalletError("MNEMONIC_VALIDATION",
                             (boost::format("Invalid mnemonic word count: %1%. Expected: 12, 15, 18, 21, or 24 words") %
                              words)
                                 .str());
        }
        printProgress("MNEMONIC_VALIDATION", (boost::format("Validated mnemonic with %1% words") % words).str());
        printProgress("WORDLIST", "English BIP39 wordlist loaded for restoration");  // compiled in
        if (!orvane::bip39::isValidMnemonic(normalized)) {
            throwWalletError("MNEMONIC_VALIDATION", "Mnemonic words or checksum are invalid");
        }

        Wallet restored;
        // The record keeps the normalized phrase, so a later save writes the trimmed, lower-case
        // text and not what the user typed.
        restored.mnemonic = normalized;
        restored.bip39Seed = walletStep("SEED_GENERATION", "Failed to generate seed from mnemonic during load",
                                        [&] { return orvane::bip39::mnemonicToSeed(restored.mnemonic); });
        printProgress("SEED_RESTORE",
                      (boost::format("Generated %1%-byte seed from mnemonic") % restored.bip39Seed.size()).str());
        const orvane::bip32::ExtendedKey masterKey =
            walletStep("BIP32_MASTER_KEY", "Failed to generate BIP32 master key from seed during load",
                       [&] { return orvane::bip32::masterKeyFromSeed(restored.bip39Seed); });
        printProgress("BIP32_RESTORE", "Generated BIP32 master key from seed");

        // Called on the fresh record, whose seed was set above from the same phrase. The current
        // record stays unchanged until the move below.
        restored.generateKeysFromExtKey(masterKey);
        if (!WalletBoostUtils::validateWalletIntegrity(restored.privateKey, restored.publicKey, restored.address)) {
            throwWalletError("WALLET_RESTORE", "Restored wallet is malformed");
        }
        *this = std::move(restored);
        printProgress("WALLET_RESTORE", "Wallet successfully restored from mnemonic and validated");
    } catch (const std::exception& error) {
        std::cerr << WalletBoostUtils::formatError("MNEMONIC_LOAD_FAILED", error.what()) << std::endl;
        throw;
    }
}

// Fills the private key, public key and address from the master key and the record's own seed. The
// caller must have set bip39Seed from the same mnemonic as the master key, or the two halves of
// the hybrid key would belong to different phrases.
void Wallet::generateKeysFromExtKey(const orvane::bip32::ExtendedKey& masterKey) {
    const OpenSSL3Helpers::EvpPkeyPtr key =
        OpenSSL3Helpers::createKeyFromPrivateBytes(masterKey.privateKey.data(), masterKey.privateKey.size());
    if (!key) throw std::runtime_error("Failed to create key pair from extended key");

    WipedBytes<kEcdsaSecretBytes> secret;
    std::string secretHex;
    std::string pqSecretHex;
    // Both cleansers exist before their strings are filled, so the exceptions further down cannot
    // leave secret hex text behind.
    StringCleanser secretHexCleanser(secretHex);
    StringCleanser pqSecretHexCleanser(pqSecretHex);

    BIGNUM* rawScalar = nullptr;
    const bool haveScalar = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) == 1;
    // OpenSSL allocates the number because the pointer passed in is null. Ownership is taken
    // before the result is tested, so it is cleared and freed on the error path too.
    const BnPtr scalar(rawScalar, &BN_clear_free);
    // The padded form keeps leading zero bytes: a scalar that fits in 31 bytes still fills 32 and
    // gives 64 hex digits. Without the padding the SPHINCS+ part would not start at digit 64.
    if (!haveScalar || !scalar ||
        BN_bn2binpad(scalar.get(), secret.bytes.data(), static_cast<int>(secret.bytes.size())) !=
            static_cast<int>(kEcdsaSecretBytes)) {
        throw std::runtime_error("Failed to extract private key bytes from extended key");
    }
    secretHex = orvane::hex::encodeLower(secret.bytes);

    std::vector<uint8_t> compressed;
    if (!OpenSSL3Helpers::getPublicKeyBytesCompressed(key.get(), compressed)) {
        throw std::runtime_error("Failed to extract compressed public key bytes from extended key");
    }
    const std::string ecdsaPublicHex = orvane::hex::encodeLower(compressed);

    // Up to here no member has been changed, so the failures above leave the record as it was.
    if (bip39Seed.empty()) throw std::runtime_error("Cannot create a recoverable hybrid wallet without its BIP39 seed");
    // This must run before the lines below, which append the new SPHINCS+ keys to the ECDSA ones.
    derivePQKeysFromSeed(bip39Seed);

    publicKey = ecdsaPublicHex + getPQPublicKeyHex();
    pqSecretHex = orvane::hex::encodeLower(pqSecretKey);
    // The old secret is wiped before it is replaced, and the full 64 + 256 = 320 characters are
    // reserved so that the appends do not reallocate and leave a partial copy of the secret.
    secureWipe(privateKey);
    privateKey.reserve(secretHex.size() + pqSecretHex.size());
    privateKey.append(secretHex).append(pqSecretHex);
    // Comes last because it is derived from the complete public key, so the address depends on
    // both schemes.
    address = deriveAddress(publicKey);
}

// Hashes the seed and the domain text to 96 bytes and makes the key pair from them. Nothing random
// is added, so the same seed gives the same pair; restoring from a phrase relies on this.
void Wallet::derivePQKeysFromSeed(std::span<const uint8_t> seed) {
    if (seed.empty()) throw std::runtime_error("Cannot deterministically derive PQ keys from an empty seed");
    const MdCtxPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("Failed to create SHAKE256 context for PQ key derivation");

    orvane::SecureBytes pqSeed(OrvanePQ::PostQuantumCrypto::kSeedBytes);
    // The order, seed first and then domain text, is part of the result. SHAKE256 has no fixed
    // output length, so the XOF final call fills the whole buffer.
    if (EVP_DigestInit_ex(context.get(), EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), seed.data(), seed.size()) != 1 ||
        EVP_DigestUpdate(context.get(), kPqSeedDomain.data(), kPqSeedDomain.size()) != 1 ||
        EVP_DigestFinalXOF(context.get(), pqSeed.data(), pqSeed.size()) != 1) {
        throw std::runtime_error("Failed to deterministically derive the 96-byte PQ seed");
    }

    // The old pair goes before the new one is made, so a failed generation cannot leave an old
    // secret beside a new public key.
    pqPublicKey.clear();
    secureWipe(pqSecretKey);
    if (!OrvanePQ::PostQuantumCrypto::generateKeyPairFromSeed(pqSeed, pqPublicKey, pqSecretKey)) {
        pqPublicKey.clear();
        secureWipe(pqSecretKey);
        throw std::runtime_error("Failed to deterministically generate the SPHINCS+ keypair");
    }
    // The lengths matter beyond this method: the hex forms of these keys are joined to the ECDSA
    // ones, and a different size would break the fixed 320 and 194 digit forms.
    if (pqPublicKey.size() != OrvanePQ::PostQuantumCrypto::kPublicKeyBytes ||
        pqSecretKey.size() != OrvanePQ::PostQuantumCrypto::kSecretKeyBytes) {
        pqPublicKey.clear();
        secureWipe(pqSecretKey);
        throw std::runtime_error("SPHINCS+ key generator returned non-canonical key lengths");
    }
    std::cerr << "[PQ WALLET] SUCCESS: Deterministically derived SPHINCS+ keys from seed" << std::endl;
}
