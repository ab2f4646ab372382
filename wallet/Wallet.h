// Wallet: the in-memory hybrid identity (ECDSA secp256k1 and SPHINCS+ key
// pairs, their address, the BIP39 mnemonic and seed), with key generation,
// signing and the static verification the chain state uses. No lock: each
// user owns its record; const members may run concurrently. Secrets are wiped
// on destruction, before assignment and in the source of a move.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "crypto/bip32.h"
#include "crypto/secure_memory.h"

class Wallet {
public:
    Wallet() = default;
    Wallet(const Wallet& other);
    Wallet(Wallet&& other) noexcept;
    Wallet& operator=(const Wallet& other);
    Wallet& operator=(Wallet&& other) noexcept;
    ~Wallet();

    // Wipes and empties the private key, mnemonic, seed and SPHINCS+ secret key.
    void clearSensitive() noexcept;

    [[nodiscard]] const std::string& getPrivateKey() const noexcept { return privateKey; }
    [[nodiscard]] const std::string& getPublicKey() const noexcept { return publicKey; }
    [[nodiscard]] const std::string& getAddress() const noexcept { return address; }
    [[nodiscard]] const std::string& getMnemonic() const noexcept { return mnemonic; }

    // Replaces the mnemonic (the old one wiped); keys and seed stay as they are.
    void setMnemonic(const std::string& text);

    // The 64-byte SPHINCS+ public key, from the key vector or from characters
    // 66..193 of a 194-character public key; empty otherwise. Throws fromHex's
    // errors for a malformed stored key.
    [[nodiscard]] std::vector<uint8_t> getPQPublicKey() const;
    // The same key as 128 lower-case hex characters, or the empty text.
    [[nodiscard]] std::string getPQPublicKeyHex() const;
    // True when both SPHINCS+ vectors are filled or the key texts have the
    // hybrid lengths (194 and 320).
    [[nodiscard]] bool hasPQKeys() const noexcept;

    // Replaces the three key texts (hybrid or legacy lengths) and the SPHINCS+
    // vectors decoded from them; the mnemonic and seed end empty. Strong
    // guarantee: throws fromHex's errors before anything changes.
    void overrideKeys(const std::string& privateKeyText, const std::string& publicKeyText,
                      const std::string& addressText);
    // Installs a 64/128-byte SPHINCS+ key pair that agrees with the key texts,
    // extending legacy texts to the hybrid forms. Strong guarantee: throws
    // std::runtime_error before anything changes.
    void overridePQKeys(std::span<const uint8_t> pqPublic, std::span<const uint8_t> pqSecret);

    // A new hybrid wallet from 32 bytes of fresh entropy (24 words). Throws
    // std::runtime_error with a "[WALLET ERROR] " text.
    [[nodiscard]] static Wallet generateNewWithMnemonic();
    // Turns this record into the hybrid wallet of the mnemonic (trimmed and
    // lower-cased first). All or nothing: on failure the record is unchanged.
    // Throws std::runtime_error with a "[WALLET ERROR] " text.
    void loadFromMnemonic(const std::string& mnemonicText);
    // Fills the key texts and address from the master key and the record's
    // seed. Throws std::runtime_error with a plain text.
    void generateKeysFromExtKey(const orvane::bip32::ExtendedKey& masterKey);
    // Fills the SPHINCS+ vectors from the seed (SHAKE256 under the domain
    // text, then the seeded key pair). Throws std::runtime_error.
    void derivePQKeysFromSeed(std::span<const uint8_t> seed);

    // The low-S DER ECDSA signature (lower-case hex) of SHA-256 over the data's
    // bytes. Requires a canonical hybrid identity whose ECDSA halves agree;
    // throws std::runtime_error otherwise or when OpenSSL fails.
    [[nodiscard]] std::string signTransaction(const std::string& data) const;
    // signTransaction of the message.
    [[nodiscard]] std::string signMessage(const std::string& message) const;
    // The SPHINCS+ signature of the message's bytes, or an empty vector (with
    // a standard-error line) when no usable key is held or signing fails.
    [[nodiscard]] std::vector<uint8_t> signMessagePQ(const std::string& message) const;

    // Splits a 194-character hybrid key into its first 66 characters and the
    // 64 decoded SPHINCS+ bytes; a 66- or 130-character key passes whole with
    // an empty SPHINCS+ part. False (outputs untouched) for other lengths;
    // fromHex's errors pass through.
    [[nodiscard]] static bool splitHybridPublicKey(const std::string& hybridKey, std::string& ecdsaKey,
                                                   std::vector<uint8_t>& pqKey);
    // 40 lower-case hex characters of HASH160 over the decoded key bytes.
    // Throws std::runtime_error (fromHex's errors included).
    [[nodiscard]] static std::string deriveAddress(const std::string& publicKeyHex);
    // True iff the hex DER signature (strict encoding; a high S verifies too)
    // verifies over SHA-256 of the message's bytes under the key (66/130
    // characters, or the first 66 of 194). Never throws; reasons go to
    // standard error.
    [[nodiscard]] static bool verifySignature(const std::string& message, const std::string& signatureHex,
                                              const std::string& publicKeyHex) noexcept;
    // The same, writing its reasons to `report` instead: a check made on
    // another thread hands its lines to the caller, who writes them in order.
    [[nodiscard]] static bool verifySignature(const std::string& message, const std::string& signatureHex,
                                              const std::string& publicKeyHex, std::ostream& report) noexcept;
    // True iff the hex is a strict DER ECDSA signature whose s lies in the
    // upper half of the secp256k1 group order: the twin that anyone can make
    // of a low-S signature without the key. False for anything else (a
    // malformed signature included); never throws.
    [[nodiscard]] static bool hasHighS(const std::string& signatureHex) noexcept;
    // True iff the SPHINCS+ signature verifies over the message's bytes under
    // the 64-byte key (or bytes 33..96 of a 97-byte hybrid key). Never throws.
    [[nodiscard]] static bool verifySignaturePQ(const std::string& message, std::span<const uint8_t> signature,
                                                std::span<const uint8_t> publicKey) noexcept;
    // The same, writing its reasons to `report` instead of standard error.
    [[nodiscard]] static bool verifySignaturePQ(const std::string& message, std::span<const uint8_t> signature,
                                                std::span<const uint8_t> publicKey, std::ostream& report) noexcept;

private:
    void takeFieldsFrom(Wallet& other) noexcept;

    std::string privateKey;  // secret
    std::string publicKey;
    std::string address;
    std::string mnemonic;            // secret
    orvane::SecureBytes bip39Seed;   // secret
    std::vector<uint8_t> pqPublicKey;
    orvane::SecureBytes pqSecretKey;  // secret
};
