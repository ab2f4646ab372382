/*
 * Turns a wallet into a password-sealed file and back. Saving checks the wallet, joins its keys,
 * address and optional mnemonic as text lines, encrypts them and renames a flushed temporary file
 * over the target. Loading goes the other way: size and header checks, decryption, parsing, an
 * upgrade through the mnemonic where the post-quantum keys are absent, and identity checks before
 * the wallet is returned. A load that upgrades a wallet or reads version 2 calls the save itself,
 * so loading can rewrite the file. Failed checks leave by exception, and guards wipe the plaintext
 * on the way out.
 */
#include "wallet/WalletFileManager.h"

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/CryptoUtils.h"
#include "common/FileDescriptor.h"
#include "crypto/hex.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/wallet_internal.h"

namespace fs = std::filesystem;
using namespace OrvaneWalletCrypto;

namespace {

using orvane::FileDescriptor;
using orvane::writeAll;

// The file stores all 32 bytes although Argon2id reads only the first 16. Another width would move
// the nonce and payload and make existing files unreadable.
constexpr size_t kSaltFieldBytes = 32;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;     // 32
// Magic 6, version 1, salt 32 and nonce 24 bytes: the salt starts at offset 7, the nonce at 39 and
// the payload at 63.
constexpr size_t kHeaderBytes = 6 + 1 + kSaltFieldBytes + kNonceBytes;        // 63
// The lower bound also protects two unsigned subtractions, size minus header in readSealedWallet
// and ciphertext minus tag in openSealedWallet, which would wrap around on a shorter file.
constexpr uintmax_t kMinFileBytes = kHeaderBytes + kTagBytes;                 // 79
constexpr uintmax_t kMaxFileBytes = 1048576;
// Neither Argon2id limit is stored in the file. Changing one derives another key from the same
// password, and files written before the change no longer open.
constexpr unsigned long long kArgonOpsLimit = 4;
constexpr size_t kArgonMemLimit = 268435456;  // 256 MiB

static_assert(crypto_pwhash_SALTBYTES == 16, "the first 16 bytes of the salt field are the Argon2id salt");

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 1999 microseconds give 1.
long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() / 1000;
}

// The 32-byte key, wiped when the scope ends.
struct DerivedKey {
    std::array<uint8_t, kKeyBytes> bytes{};
    DerivedKey() = default;
    // Copying is forbidden so that the key stays in the one buffer the destructor wipes.
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;
    ~DerivedKey() { secureZero(bytes.data(), bytes.size()); }
};

// The salt must point to at least 16 readable bytes. False means crypto_pwhash could not finish,
// for instance because the 256 MiB could not be allocated; the key must not be used then.
[[nodiscard]] bool deriveKey(DerivedKey& key, const std::string& password, const uint8_t* salt) {
    return crypto_pwhash(key.bytes.data(), key.bytes.size(), password.data(), password.size(), salt, kArgonOpsLimit,
                         kArgonMemLimit, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The fixed text both key pairs sign and verify before a wallet is trusted.
const std::string& selfCheckText() {
    // The text has 32 characters, and sizeof counts the closing zero as well, hence 33. The
    // assertion repeats the literal, so both copies have to change together.
    static const std::string selfCheck = "Orvane wallet key-pair self-test";
    static_assert(sizeof("Orvane wallet key-pair self-test") == 33);
    return selfCheck;
}

// True iff both key pairs of the wallet sign and verify the self-check text.
// An error of the ECDSA signer itself (its own key-pair check) passes through.
bool keyPairsAgree(const Wallet& wallet) {
    // The ECDSA pair is tested first, so a mismatch there returns before the SPHINCS+ signature is
    // computed.
    const std::string& text = selfCheckText();
    const std::string ecdsaSignature = wallet.signMessage(text);
    if (!Wallet::verifySignature(text, ecdsaSignature, wallet.getPublicKey())) return false;
    const std::vector<uint8_t> pqSignature = wallet.signMessagePQ(text);
    return Wallet::verifySignaturePQ(text, pqSignature, wallet.getPQPublicKey());
}

// The canonical form joins both schemes: 64 + 256 = 320 private and 66 + 128 = 194 public hex
// digits. The address is derived again from the full public key, so an address that belongs to
// another key fails here.
bool isCanonicalHybrid(const Wallet& wallet) {
    return isHexOfLength(wallet.getPrivateKey(), 320) && isHexOfLength(wallet.getPublicKey(), 194) &&
           isHexOfLength(wallet.getAddress(), 40) && wallet.hasPQKeys() &&
           Wallet::deriveAddress(wallet.getPublicKey()) == wallet.getAddress();
}

// The temporary file is a sibling of the target because rename cannot cross file systems. Eight
// random bytes become 16 hex digits, so "w.dat" gives "w.dat.tmp." plus 16 digits, and saves
// running side by side get different names.
std::string temporaryNameFor(const std::string& fileName) {
    std::array<uint8_t, 8> random{};
    randombytes_buf(random.data(), random.size());
    return fileName + ".tmp." + orvane::hex::encodeLower(random);
}

// Writes the bytes to a new 0600 file, flushed to disk before it is closed.
// The file is created exclusively, so nothing already at that path (a
// planted link included) is followed or overwritten. Removes it on failure.
void writeTemporaryFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) throw std::runtime_error("Cannot open temporary wallet file: " + path);
    // The mode given to open is reduced by the process umask; fchmod sets exactly 0600 whatever
    // the umask is.
    if (::fchmod(file.get(), 0600) != 0) {
        // The reason is taken before close and remove, which may change errno.
        const std::string reason = std::strerror(errno);
        (void)file.close();
        std::remove(path.c_str());
        throw std::runtime_error("Cannot restrict wallet file permissions: " + reason);
    }
    // The data must be on disk before the caller renames the file. Otherwise a crash could leave
    // the target name pointing at incomplete content.
    if (!writeAll(file.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) || ::fsync(file.get()) != 0) {
        (void)file.close();
        std::remove(path.c_str());
        throw std::runtime_error("Failed to write complete encrypted wallet file");
    }
    // close can still report a delayed write error, so its failure counts as a failed write and
    // the file is not used.
    if (!file.close()) {
        std::remove(path.c_str());
        throw std::runtime_error("Failed to close encrypted wallet file");
    }
}

// Makes a finished rename durable; a failure leaves the new file in place.
void syncParentDirectory(const std::string& fileName) {
    // The rename is an entry in the directory, which needs its own fsync. A bare name such as
    // "w.dat" has an empty parent, and "." stands for the current directory.
    const fs::path parent = fs::path(fileName).parent_path();
    const std::string directory = parent.empty() ? "." : parent.string();
    FileDescriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0 || ::fsync(handle.get()) != 0) {
        // Only a warning: an exception here would report a failed save although the target already
        // holds the new wallet.
        log("WARN", "Could not flush the wallet directory after the rename");
    }
}

}  // namespace

namespace {

// Header fields and sealed payload of a wallet file as read from disk.
struct SealedWallet {
    uint8_t version = 0;
    std::array<uint8_t, kSaltFieldBytes> salt{};
    std::array<uint8_t, kNonceBytes> nonce{};
    std::vector<uint8_t> ciphertext;  // with the 16-byte tag
};

// Builds the whole file in one buffer: the header first, then the ciphertext written straight
// behind it. Each call draws a new salt and nonce, so saving the same wallet twice with one
// password gives different bytes.
std::vector<uint8_t> sealWallet(const std::string& plaintext, const std::string& password) {
    std::vector<uint8_t> file(kHeaderBytes + plaintext.size() + kTagBytes);
    std::copy(WALLET_MAGIC.begin(), WALLET_MAGIC.end(), file.begin());
    file[6] = WALLET_VERSION;
    // Both pointers lead into the file buffer and stay valid because it is never resized after
    // this. A 600-byte plaintext gives 63 + 600 + 16 = 679 bytes.
    uint8_t* salt = file.data() + 7;
    uint8_t* nonce = salt + kSaltFieldBytes;
    randombytes_buf(salt, kSaltFieldBytes);
    randombytes_buf(nonce, kNonceBytes);

    log("DEBUG", "Starting Argon2id key derivation (256MB RAM)...");
    const auto start = Clock::now();
    DerivedKey key;
    if (!deriveKey(key, password, salt)) throw std::runtime_error("Argon2id key derivation failed (not enough memory?)");
    log("DEBUG", "Argon2id completed in " + std::to_string(millisecondsSince(start)) + " ms");

    unsigned long long sealedLength = 0;
    // No additional data is passed (null and 0), and the decryption has to pass the same or the
    // tag check fails. The output is the plaintext length plus the tag, which exactly fills the
    // space after the header.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(file.data() + kHeaderBytes, &sealedLength,
                                                   reinterpret_cast<const uint8_t*>(plaintext.data()),
                                                   plaintext.size(), nullptr, 0, nullptr, nonce,
                                                   key.bytes.data()) != 0 ||
        sealedLength != plaintext.size() + kTagBytes) {
        throw std::runtime_error("XChaCha20-Poly1305 encryption failed");
    }
    return file;
}

// The size must already have passed the limits in loadFromFile: the payload length is computed
// from it, and the buffer is allocated to match.
SealedWallet readSealedWallet(const std::string& fileName, uintmax_t size) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Cannot open wallet file");
    SealedWallet sealed;
    std::array<char, 6> magic{};
    // The read is tested first, so the comparison only sees a complete six-byte magic.
    if (!in.read(magic.data(), magic.size()) || !std::equal(magic.begin(), magic.end(), WALLET_MAGIC.begin())) {
        throw std::runtime_error("Invalid wallet file format");
    }
    char version = 0;
    if (!in.get(version)) throw std::runtime_error("Unsupported wallet version: 0");
    sealed.version = static_cast<uint8_t>(version);
    // Both versions share one layout and are read alike. The number is kept because loadFromFile
    // rewrites a version 2 file.
    if (sealed.version != 1 && sealed.version != 2) {
        throw std::runtime_error("Unsupported wallet version: " + std::to_string(sealed.version));
    }
    if (!in.read(reinterpret_cast<char*>(sealed.salt.data()), sealed.salt.size()) ||
        !in.read(reinterpret_cast<char*>(sealed.nonce.data()), sealed.nonce.size())) {
        throw std::runtime_error("Truncated wallet header");
    }
    // The caller measured the size before this stream was opened. A file that changed length in
    // between is refused instead of being read with a wrong payload length.
    in.seekg(0, std::ios::end);
    if (!in || static_cast<uintmax_t>(in.tellg()) != size) throw std::runtime_error("Cannot determine wallet file size");
    // Back from the end to the payload: a 679-byte file leaves 679 - 63 = 616 bytes, tag included.
    in.seekg(static_cast<std::streamoff>(kHeaderBytes), std::ios::beg);
    sealed.ciphertext.resize(static_cast<size_t>(size - kHeaderBytes));
    if (!in.read(reinterpret_cast<char*>(sealed.ciphertext.data()),
                 static_cast<std::streamsize>(sealed.ciphertext.size()))) {
        throw std::runtime_error("Truncated encrypted wallet payload");
    }
    return sealed;
}

// The decrypted text; the caller guards it.
std::string openSealedWallet(const SealedWallet& sealed, const std::string& password) {
    log("DEBUG", "Starting Argon2id key derivation...");
    const auto start = Clock::now();
    DerivedKey key;
    if (!deriveKey(key, password, sealed.salt.data())) throw std::runtime_error("Key derivation failed");
    log("DEBUG", "Argon2id completed in " + std::to_string(millisecondsSince(start)) + " ms");

    // The plaintext is shorter than the ciphertext by the tag: 616 bytes give 600.
    orvane::SecureBytes buffer(sealed.ciphertext.size() - kTagBytes);
    unsigned long long openedLength = 0;
    // The tag is verified as part of the decryption. A wrong password derives another key and
    // fails just as a damaged payload does, so one message has to cover both.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(buffer.data(), &openedLength, nullptr, sealed.ciphertext.data(),
                                                   sealed.ciphertext.size(), nullptr, 0, sealed.nonce.data(),
                                                   key.bytes.data()) != 0) {
        throw std::runtime_error("Decryption failed - wrong password or corrupted file");
    }
    std::string text;
    // Reserving the full length first keeps the append from reallocating, which would leave an
    // unwiped copy of the plaintext behind.
    text.reserve(static_cast<size_t>(openedLength));
    text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(openedLength));
    return text;  // `buffer` wipes itself
}

// Line 4 onwards: the mnemonic (a line with a blank) or, in the older
// layout, the SPHINCS+ public key line followed by the secret key text.
void applyTrailingLines(Wallet& wallet, const std::string& rest) {
    // Without a line break the position is npos, and substr then takes the whole rest as the one
    // line.
    const size_t lineEnd = rest.find('\n');
    std::string line = rest.substr(0, lineEnd);
    SecureStringGuard lineGuard(line);
    // A blank is what tells the layouts apart: hex text has none, while a phrase of several words
    // does. Whatever follows the mnemonic line is ignored.
    if (line.find(' ') != std::string::npos) {
        wallet.setMnemonic(line);
        log("DEBUG", "Restored mnemonic phrase from wallet file");
        return;
    }
    // An empty line, or below a public key without a secret after it, adds nothing to the wallet.
    // loadFromFile then decides by hasPQKeys whether an upgrade is needed.
    if (line.empty()) return;
    std::string secretText = lineEnd == std::string::npos ? std::string() : rest.substr(lineEnd + 1);
    SecureStringGuard secretGuard(secretText);
    if (secretText.empty()) return;
    const std::vector<uint8_t> pqPublic = fromHex(line);
    const orvane::SecureBytes pqSecret = orvane::wallet_detail::secretFromHex(secretText);
    wallet.overridePQKeys(pqPublic, pqSecret);
}

// The wallet of the decrypted text (key lines checked, older layouts read).
Wallet walletFromText(const std::string& text, std::string& addressLine) {
    const size_t first = text.find('\n');
    // npos + 1 would wrap to 0 and search again from the start, so a missing first break has to be
    // caught here.
    const size_t second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    if (second == std::string::npos) throw std::runtime_error("Corrupt wallet data");
    // The third break is optional: a wallet without a mnemonic ends with its address line.
    const size_t third = text.find('\n', second + 1);

    std::string privateLine = text.substr(0, first);
    SecureStringGuard privateGuard(privateLine);
    const std::string publicLine = text.substr(first + 1, second - first - 1);
    addressLine = text.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
    // 64 digits are an ECDSA secret alone and 320 the hybrid form; on the public side 66 is a
    // compressed point, 130 an uncompressed one and 194 the hybrid form. The two lines are tested
    // separately, so whether they fit together is settled later in loadFromFile.
    const bool privateOk = isHexOfLength(privateLine, 64) || isHexOfLength(privateLine, 320);
    const bool publicOk =
        isHexOfLength(publicLine, 66) || isHexOfLength(publicLine, 130) || isHexOfLength(publicLine, 194);
    if (!privateOk || !publicOk || !isHexOfLength(addressLine, 40)) {
        throw std::runtime_error("Wallet key material has invalid lengths or encoding");
    }
    Wallet wallet;
    wallet.overrideKeys(privateLine, publicLine, addressLine);
    if (third != std::string::npos) {
        std::string rest = text.substr(third + 1);
        SecureStringGuard restGuard(rest);
        applyTrailingLines(wallet, rest);
    }
    return wallet;
}

// True iff the wallet's mnemonic restores exactly its keys and address.
// Restoration errors (an invalid phrase) pass through.
bool mnemonicReproducesIdentity(const Wallet& wallet) {
    // The phrase is restored into a second record, so the wallet under test keeps its own keys for
    // the comparison.
    Wallet restored;
    restored.loadFromMnemonic(wallet.getMnemonic());
    return restored.getPrivateKey() == wallet.getPrivateKey() && restored.getPublicKey() == wallet.getPublicKey() &&
           restored.getAddress() == wallet.getAddress();
}

// Refuses a mnemonic that restores another identity than the stored keys.
void requireMnemonicMatches(const Wallet& wallet) {
    if (!mnemonicReproducesIdentity(wallet)) {
        throw std::runtime_error("Wallet recovery phrase does not reproduce its stored identity");
    }
}

// mnemonicReproducesIdentity, with an invalid phrase counted as a mismatch.
bool mnemonicReproducesOrFails(const Wallet& wallet) {
    try {
        return mnemonicReproducesIdentity(wallet);
    } catch (const std::exception&) {
        // saveToFile can therefore refuse an invalid phrase with its own message, while
        // requireMnemonicMatches lets the restoration error through.
        return false;
    }
}

// True iff the stored ECDSA public key line (66 or 130 characters) is the
// point whose compressed form is `compressedHex`.
bool isSameEcdsaPublicKey(const std::string& storedLine, const std::string& compressedHex) {
    // A 66-character line is already compressed and is compared as text. A 130-character line is
    // 65 bytes; it is rebuilt as a key and compressed to 33 bytes, or 66 digits, so that both
    // sides have the same form.
    if (storedLine.size() == orvane::wallet_detail::kCompressedKeyChars) return storedLine == compressedHex;
    const std::vector<uint8_t> encoded = fromHex(storedLine);
    const OpenSSL3Helpers::EvpPkeyPtr key = OpenSSL3Helpers::createKeyFromPublicBytes(encoded);
    std::vector<uint8_t> compressed;
    if (!key || !OpenSSL3Helpers::getPublicKeyBytesCompressed(key.get(), compressed)) return false;
    return orvane::hex::encodeLower(compressed) == compressedHex;
}

// The hybrid wallet that the legacy wallet's mnemonic restores, restored into
// a record of its own. The file is rewritten with it, so the old ECDSA key
// must be the one the mnemonic gives: a file whose key came from elsewhere
// would otherwise lose its only copy of that key. Restoration errors pass
// through.
Wallet migratedLegacyWallet(const Wallet& legacy) {
    Wallet restored;
    restored.loadFromMnemonic(legacy.getMnemonic());
    using orvane::wallet_detail::kCompressedKeyChars;
    using orvane::wallet_detail::kEcdsaSecretChars;
    const std::string& restoredPrivate = restored.getPrivateKey();
    // The lengths are tested before sodium_memcmp, which reads 64 characters from both sides. The
    // restored text must be longer, since its SPHINCS+ secret follows the ECDSA part. The
    // comparison takes the same time wherever the texts differ.
    const bool privateMatches = legacy.getPrivateKey().size() == kEcdsaSecretChars &&
                                restoredPrivate.size() > kEcdsaSecretChars &&
                                sodium_memcmp(legacy.getPrivateKey().data(), restoredPrivate.data(),
                                              kEcdsaSecretChars) == 0;
    // The first 66 of the restored 194 public digits are the ECDSA key; the rest has no
    // counterpart in the legacy wallet.
    if (!privateMatches ||
        !isSameEcdsaPublicKey(legacy.getPublicKey(), restored.getPublicKey().substr(0, kCompressedKeyChars))) {
        throw std::runtime_error("Wallet recovery phrase does not reproduce its stored identity");
    }
    return restored;
}

void requireUsableArguments(const std::string& password, const std::string& fileName) {
    if (!initSodium()) throw std::runtime_error("Failed to initialize libsodium");
    if (password.empty()) throw std::runtime_error("Password cannot be empty");
    if (fileName.empty()) throw std::runtime_error("Filename cannot be empty");
}

}  // namespace

void WalletFileManager::saveToFile(const Wallet& wallet, const std::string& password, const std::string& fileName) {
    const auto start = Clock::now();
    log("INFO", "Saving wallet to " + fileName);
    // The checks from here to the mnemonic test run before a directory or file is touched, so a
    // refused wallet leaves the disk unchanged.
    if (!initSodium()) throw std::runtime_error("Failed to initialize libsodium");
    if (password.empty()) throw std::runtime_error("Password cannot be empty");
    // size() counts bytes, not characters. A short password is reported, but the save goes on.
    if (password.size() < 8) log("WARN", "Password shorter than 8 characters");
    if (fileName.empty()) throw std::runtime_error("Filename cannot be empty");
    if (!isCanonicalHybrid(wallet)) {
        throw std::runtime_error("Refusing to save a malformed or non-canonical hybrid wallet");
    }
    // The form is checked before this so that signing works on keys of the right shape. This test
    // then shows that each private key fits its public key, which lengths alone cannot.
    if (!keyPairsAgree(wallet)) throw std::runtime_error("Refusing to save a wallet whose private and public keys differ");
    // The load refuses a phrase that restores other keys: such a file must not
    // replace a good one.
    if (!wallet.getMnemonic().empty() && !mnemonicReproducesOrFails(wallet)) {
        throw std::runtime_error("Refusing to save a wallet whose recovery phrase does not reproduce its keys");
    }
    if (const fs::path parent = fs::path(fileName).parent_path(); !parent.empty()) fs::create_directories(parent);

    std::string plaintext;
    // The guard is set up while the string is still empty, so an exception at any later step wipes
    // whatever has been written to it.
    SecureStringGuard plaintextGuard(plaintext);
    const std::string& mnemonic = wallet.getMnemonic();
    // 554 characters of keys and address plus up to three line breaks. Without a mnemonic only two
    // breaks are used: 556 bytes of text and a file of 556 + 79 = 635 bytes.
    plaintext.reserve(320 + 194 + 40 + 3 + mnemonic.size());  // never reallocated: no stray copy
    plaintext.append(wallet.getPrivateKey()).append(1, '\n').append(wallet.getPublicKey()).append(1, '\n');
    plaintext.append(wallet.getAddress());
    if (!mnemonic.empty()) plaintext.append(1, '\n').append(mnemonic);

    const std::vector<uint8_t> file = sealWallet(plaintext, password);
    const std::string temporary = temporaryNameFor(fileName);
    writeTemporaryFile(temporary, file);
    // The order matters: the temporary file is complete and flushed by now, the rename switches
    // the name over in one step, and only then is there a directory change to flush. Until the
    // rename, the target is still the old file.
    replaceFileAtomically(temporary, fileName);
    syncParentDirectory(fileName);
    log("INFO", "Wallet saved: " + std::to_string(file.size()) + " bytes in " + std::to_string(millisecondsSince(start)) +
                    " ms");
}

Wallet WalletFileManager::loadFromFile(const std::string& fileName, const std::string& password) {
    const auto start = Clock::now();
    log("INFO", "Loading wallet from " + fileName);
    requireUsableArguments(password, fileName);
    if (!fs::exists(fileName)) throw std::runtime_error("File not found: " + fileName);
    const uintmax_t size = fs::file_size(fileName);
    // The upper limit is applied before anything is read, so the payload buffer stays below 1 MiB
    // whatever file is given.
    if (size < kMinFileBytes || size > kMaxFileBytes) {
        throw std::runtime_error("Wallet file is truncated or exceeds the safe size limit");
    }
    const SealedWallet sealed = readSealedWallet(fileName, size);
    std::string plaintext = openSealedWallet(sealed, password);
    SecureStringGuard plaintextGuard(plaintext);

    std::string addressLine;
    Wallet wallet = walletFromText(plaintext, addressLine);
    bool migrated = false;
    // A legacy wallet holds only ECDSA keys. Its SPHINCS+ pair can come only from the mnemonic
    // seed, so without a phrase the load ends here.
    if (!wallet.hasPQKeys()) {
        if (wallet.getMnemonic().empty()) {
            throw std::runtime_error("Legacy classical-only wallet cannot be upgraded safely without its mnemonic");
        }
        log("WARN", "Restoring canonical hybrid identity from legacy mnemonic...");
        wallet = migratedLegacyWallet(wallet);
        migrated = true;
    }
    // These two checks also cover a wallet that was just upgraded, so every wallet returned has
    // the canonical form and matching pairs.
    if (!isCanonicalHybrid(wallet)) throw std::runtime_error("Wallet hybrid identity failed integrity validation");
    if (!keyPairsAgree(wallet)) throw std::runtime_error("Wallet private/public key consistency check failed");
    // An upgraded wallet was built from this very phrase and compared with the old ECDSA key, so
    // restoring it once more would prove nothing new.
    if (!migrated && !wallet.getMnemonic().empty()) requireMnemonicMatches(wallet);

    // Version 2 files are rewritten even when their keys need no upgrade; sealWallet writes
    // version 1, so the next load skips this step.
    if (migrated || sealed.version == 2) {
        try {
            saveToFile(wallet, password, fileName);
            log("INFO", "Wallet migrated to the canonical Orvane V1 format and saved successfully.");
        } catch (const std::exception& error) {
            // A failed rewrite does not fail the load: the wallet in memory has passed its checks
            // and the old file is still there, so the next load tries again.
            log("ERROR", std::string("Failed to save upgraded wallet: ") + error.what());
        }
    }
    log("INFO", "Wallet loaded in " + std::to_string(millisecondsSince(start)) + " ms (address: " +
                    addressLine.substr(0, 12) + "..., PQ: " + (wallet.hasPQKeys() ? "YES" : "NO") + ")");
    return wallet;
}
