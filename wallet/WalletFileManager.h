// The encrypted wallet file "ORVWPK" (version 1 written, 1 and 2 read):
// Argon2id (256 MiB, 4 passes) derives the key from the password and
// XChaCha20-Poly1305 seals the key lines and mnemonic. A save replaces the
// file with one rename of a flushed 0600 temporary file; a load checks that
// the keys belong together before it returns them. No lock, no state.
#pragma once

#include <string>

#include "wallet/Wallet.h"
#include "wallet/WalletFileCrypto.h"

class WalletFileManager {
public:
    WalletFileManager() = delete;

    // Writes the canonical hybrid wallet to the file (creating missing parent
    // directories). Throws std::runtime_error with a fixed text; the old file
    // stays as it was on every failure.
    static void saveToFile(const Wallet& wallet, const std::string& password, const std::string& fileName);

    // Reads, decrypts and checks the wallet, migrating older layouts (which
    // rewrites the file). Throws std::runtime_error with a fixed text.
    [[nodiscard]] static Wallet loadFromFile(const std::string& fileName, const std::string& password);
};
