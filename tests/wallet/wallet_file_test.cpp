// The encrypted wallet file. Every save and load pays one Argon2id derivation
// of 256 MiB (about a second), so the cases are grouped: one file saved for
// the whole suite, and tables of damaged or older files checked in one test
// each.
#include <sys/resource.h>
#include <unistd.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "support/wallet_fixtures.h"
#include "wallet/Wallet.h"
#include "wallet/WalletFileManager.h"

namespace {

namespace fs = std::filesystem;
using orvane::test::unhex;

// An array and not a pointer, so that TestSealer can take the length from sizeof: 22 bytes with
// the final zero, 21 characters without it.
constexpr char kPassword[] = "correct horse battery";

// A file that cannot be opened gives an empty vector and no error. Callers compare the result with
// bytes they expect, so a missing file shows up as a difference.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the previous content. The stream is closed on return, so the bytes have left its buffer
// before a test loads the file.
void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The error text of loadFromFile, or "" when it loads.
std::string loadError(const fs::path& path, const std::string& password) {
    // Turning the exception into text lets one table hold refusals and successes side by side,
    // with "" as the expected text of a load that works.
    try {
        (void)WalletFileManager::loadFromFile(path.string(), password);
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The 130-character uncompressed form of a 66-character compressed secp256k1 key.
std::string uncompressedKey(const std::string& compressedHex) {
    const std::vector<uint8_t> compressed = unhex(compressedHex);
    // The smart pointers release the group and the point on the throwing path too.
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_secp256k1),
                                                             &EC_GROUP_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), &EC_POINT_free);
    std::array<uint8_t, 65> uncompressed{};
    // Reading the compressed form computes y from x and the parity in the prefix, and fails when x
    // has no point on the curve. Writing gives 04, x and y: 1 + 32 + 32 = 65 bytes, and any other
    // count is treated as a failure.
    if (EC_POINT_oct2point(group.get(), point.get(), compressed.data(), compressed.size(), nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(),
                           uncompressed.size(), nullptr) != uncompressed.size()) {
        throw std::runtime_error("test point conversion failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The high half of the byte comes first: 0x4f adds '4', then 'f'.
    for (const uint8_t byte : uncompressed) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
    return hex;
}

// The plaintext of a classical (pre-hybrid) wallet file: ECDSA key lines, the
// address of the public key and, when given, the mnemonic on line 4.
std::string classicalText(const std::string& privateKey, const std::string& publicKey, const std::string& mnemonic) {
    // The address is derived from the public key that was passed in. A test can thus pair a
    // private key with a foreign public key while public key and address still agree, which
    // isolates the one mismatch it is about. The text has no newline at its end.
    std::string text = privateKey + "\n" + publicKey + "\n" + Wallet::deriveAddress(publicKey);
    if (!mnemonic.empty()) text += "\n" + mnemonic;
    return text;
}

// The lines the wallet file operations wrote themselves, each as
// "LEVEL: message" once its colour and local time have been checked.
std::vector<std::string> walletFileLines(const std::string& log) {
    // The groups are the colour digit, the level and the message. Only the digits 1, 2, 3 and 6
    // are let through.
    static const std::regex line(
        R"(\x1b\[1;3([1236])m\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\] WalletFile ([A-Z]+)\x1b\[0m: (.*))");
    // Indexed by the colour digit: 1 is ERROR, 2 INFO, 3 WARN and 6 DEBUG. The empty entries fill
    // digits the pattern never matches, so the index stays within the array.
    const std::string colourOf[] = {"", "ERROR", "INFO", "WARN", "", "", "DEBUG"};
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        const std::string text = log.substr(start, end - start);
        // A last line without a newline is still read: substr cuts the oversized count down to
        // what is left, and start then moves to the end, which stops the loop.
        start = end == std::string::npos ? log.size() : end + 1;
        // Lines of other parts of the program may appear in the same capture and are passed over.
        if (text.find("WalletFile ") == std::string::npos) continue;
        std::smatch parts;
        // The match has to be tested first, since the groups hold nothing usable when it fails. A
        // line whose colour belongs to another level, such as INFO in colour 1, is malformed too.
        // It is kept with a marker instead of being dropped, so the comparison in the test fails
        // and shows it.
        if (!std::regex_match(text, parts, line) || colourOf[parts[1].str()[0] - '0'] != parts[2].str()) {
            lines.push_back("MALFORMED " + text);
            continue;
        }
        lines.push_back(parts[2].str() + ": " + parts[3].str());
    }
    return lines;
}

// While it lives, the process cannot write files beyond `bytes` bytes: the
// next wallet write fails the way a full disk would make it fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Must happen before the limit is set. By default SIGXFSZ ends the process; once it is
        // ignored, a write beyond the limit fails with an error that the wallet code can report.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        // Only the soft limit is lowered. The hard limit stays, because an unprivileged process
        // could not raise it again in the destructor.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        // Undone in reverse order: the limit is lifted while the signal is still ignored, so there
        // is no moment in which a write could end the process.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // A copy would restore the limit and the handler a second time, possibly while the other
    // object is still meant to be in force.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// Standard error captured through a pipe rather than a file, so that a
// file size limit on the process does not cut the capture short.
class PipedStderr {
public:
    PipedStderr() {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
        // Text still in the C buffer belongs to the time before the capture and has to go to the
        // old standard error.
        std::fflush(stderr);
        // Keeps the real standard error reachable under another descriptor, because the dup2 that
        // follows closes descriptor 2 and reuses it for the pipe.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        // The pipe is drained while the code under test runs; its buffer is finite, and a writer
        // would block for good once it was full. The loop ends when read returns 0, which happens
        // only after every write end is closed. That is why the constructor closes its own copy
        // and finish() puts another file on descriptor 2.
        reader_ = std::thread([this, in = ends[0]] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(in, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<size_t>(got));
            ::close(in);
        });
    }
    ~PipedStderr() {
        // Needed when a test leaves early without calling finish(): destroying a thread that was
        // not joined ends the program.
        if (saved_ >= 0) (void)finish();
    }
    PipedStderr(const PipedStderr&) = delete;
    PipedStderr& operator=(const PipedStderr&) = delete;

    // Restores standard error and returns what was written to it.
    std::string finish() {
        // Pushes buffered text into the pipe before descriptor 2 is switched back; otherwise it
        // would appear on the real standard error and be absent from the result.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Marks the capture as finished, so that the destructor does not close the descriptor and
        // join the thread again.
        saved_ = -1;
        // The reader thread appends to text_ until the pipe ends, so text_ may be read only after
        // the join.
        reader_.join();
        return text_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

// The four lines a current wallet file seals, without a newline at the end. The tests also use the
// length of this text to predict the size of a saved file.
std::string canonicalText(const orvane::test::GoldenWallet& golden) {
    return golden.privateKey + "\n" + golden.publicKey + "\n" + golden.address + "\n" + golden.mnemonic;
}

// Writes wallet files of any content the way an older or foreign writer
// would: the same layout, Argon2id key derived once for a fixed salt.
class TestSealer {
public:
    TestSealer() {
        // Fills the first 16 of the 32 salt bytes, which is all that crypto_pwhash reads. The
        // filler stays zero.
        std::copy_n("orvane-test-salt", 16, salt_.begin());
        // sodium_init returns 1 when the library has been set up already, so only a negative value
        // is a failure. The cost values, 4 passes and 268435456 bytes (256 MiB), must equal those
        // of the wallet code, or a load would derive another key and none of the sealed files
        // would decrypt.
        if (sodium_init() < 0 ||
            crypto_pwhash(key_.data(), key_.size(), kPassword, sizeof kPassword - 1, salt_.data(), 4, 268435456,
                          crypto_pwhash_ALG_ARGON2ID13) != 0) {
            throw std::runtime_error("test key derivation failed");
        }
    }
    // Writes 6 bytes of magic, the version, 32 bytes of salt and 24 of nonce, 63 in all, followed
    // by the ciphertext and its 16-byte tag. The caller chooses text and version freely, so
    // contents that saveToFile refuses can be sealed as well.
    void seal(const fs::path& path, const std::string& plaintext, uint8_t version = 1) const {
        std::vector<uint8_t> file = {'O', 'R', 'V', 'W', 'P', 'K', version};
        file.insert(file.end(), salt_.begin(), salt_.end());
        std::array<uint8_t, 24> nonce{};
        // One key serves all files of a sealer, so every file needs a nonce of its own;
        // XChaCha20-Poly1305 must not see the same nonce twice under one key.
        randombytes_buf(nonce.data(), nonce.size());
        file.insert(file.end(), nonce.begin(), nonce.end());
        // Leaves room for the tag behind the text. An empty text still gives 16 bytes here and a
        // file of 63 + 16 = 79.
        std::vector<uint8_t> sealed(plaintext.size() + 16);
        unsigned long long length = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &length,
                                                   reinterpret_cast<const uint8_t*>(plaintext.data()),
                                                   plaintext.size(), nullptr, 0, nullptr, nonce.data(), key_.data());
        file.insert(file.end(), sealed.begin(), sealed.end());
        writeBytes(path, file);
    }

private:
    std::array<uint8_t, 32> salt_{};  // 16 salt bytes, 16 filler bytes
    std::array<uint8_t, 32> key_{};
};

// Gives the suite one temporary home in which each test uses file or folder names of its own.
// dir() and savedFile() work only between SetUpTestSuite and TearDownTestSuite, while home_ is
// set.
class WalletFile : public testing::Test {
protected:
    static void SetUpTestSuite() { home_ = new orvane::test::TemporaryHome; }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static fs::path dir() { return home_->path(); }

    // The golden wallet saved once for the tests that need a good file (each
    // test runs in its own process, so only those pay for it).
    static const fs::path& savedFile() {
        // The initializer of a local static runs on the first call only, so the derivation is paid
        // once and not at all by tests that never ask for the file. Since the file is shared, a
        // test may read it or aim a refused save at it, but must not change it.
        static const fs::path path = [] {
            const fs::path saved = dir() / "saved" / "wallet.dat";
            WalletFileManager::saveToFile(orvane::test::goldenWallet(0), kPassword, saved.string());
            return saved;
        }();
        return path;
    }

    static orvane::test::TemporaryHome* home_;
};
orvane::test::TemporaryHome* WalletFile::home_ = nullptr;

TEST_F(WalletFile, SavesOwnerOnlyFilesThatLoadBackWithoutLoggingSecrets) {
    const auto& golden = orvane::test::goldenWallets()[0];
    const std::vector<uint8_t> bytes = readBytes(savedFile());
    // 7 bytes of magic and version, 32 of salt and 24 of nonce make 63; the sealed text keeps its
    // length and gains a 16-byte tag. An ASSERT, because the next line reads the first seven
    // bytes.
    ASSERT_EQ(bytes.size(), 63 + canonicalText(golden).size() + 16);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 7), std::string("ORVWPK\x01"));

    // Saved with a permissive mask over an existing file: the new file is
    // 0600 and no temporary file is left beside it.
    const fs::path target = dir() / "nested" / "deeper" / "wallet.dat";
    fs::create_directories(target.parent_path());
    writeBytes(target, {'o', 'l', 'd'});
    // With an empty mask the system takes no permission bits away, so the mode 0600 found below
    // can only come from the save itself.
    const mode_t previousMask = ::umask(0);
    // Covers the save and the load, so the search for secrets further down sees the log of both.
    const orvane::test::StderrCapture capture;
    WalletFileManager::saveToFile(orvane::test::goldenWallet(0), kPassword, target.string());
    const Wallet loaded = WalletFileManager::loadFromFile(target.string(), kPassword);
    const std::string log = capture.text();
    ::umask(previousMask);

    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask 07777 removes the file type and keeps the permission, set-id and sticky bits, so
    // none of those may be set by accident.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(loaded.getPrivateKey(), golden.privateKey);
    EXPECT_EQ(loaded.getPublicKey(), golden.publicKey);
    EXPECT_EQ(loaded.getAddress(), golden.address);
    EXPECT_EQ(loaded.getMnemonic(), golden.mnemonic);
    EXPECT_TRUE(loaded.hasPQKeys());
    // Sixteen characters are enough to notice a key or phrase that was logged in shortened form.
    // The private key is probed at its start and at character 64, where its SPHINCS+ part begins.
    for (const std::string& secret : {std::string(kPassword), golden.mnemonic.substr(0, 16), golden.privateKey.substr(0, 16),
                                      golden.privateKey.substr(64, 16)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
    }
}

TEST_F(WalletFile, LoadRefusesDamagedFilesIgnoresTheSaltFillerAndChangesNothing) {
    const std::vector<uint8_t> good = readBytes(savedFile());
    // Offsets in the file: 0 to 5 magic, 6 version, 7 to 22 the salt in use, 23 to 38 the filler,
    // 39 to 62 the nonce, and from 63 on ciphertext and tag. Each case starts from a fresh copy of
    // the good file, so exactly one byte differs.
    const auto changed = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    std::vector<uint8_t> flipped = good;
    flipped[good.size() / 2] ^= 0x20;
    std::vector<uint8_t> tooLarge = good;
    // One byte more than 1 MiB, which is 1048576.
    tooLarge.resize(1048577);
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        std::string password;
        std::string error;
    };
    // A wrong password and a damaged byte share one message: the authentication tag only tells
    // that key, nonce and ciphertext do not fit together, not which of them is wrong. The size
    // limits are met from both sides: 78 bytes is one less than header plus tag, 63 + 16, whereas
    // 200 bytes pass the size check and fail at the tag.
    const std::string decryption = "Decryption failed - wrong password or corrupted file";
    const std::string size = "Wallet file is truncated or exceeds the safe size limit";
    // Only the first 16 of the 32 salt bytes enter Argon2id; the rest is filler.
    const Case cases[] = {
        {"wrong password", good, "correct horse battery!", decryption},
        {"first salt byte", changed(7, good[7] ^ 1), kPassword, decryption},
        {"last salt byte used", changed(22, good[22] ^ 1), kPassword, decryption},
        {"salt filler byte", changed(38, good[38] ^ 1), kPassword, ""},
        {"first nonce byte", changed(39, good[39] ^ 1), kPassword, decryption},
        {"flipped ciphertext byte", flipped, kPassword, decryption},
        {"truncated payload", {good.begin(), good.begin() + 200}, kPassword, decryption},
        {"78 bytes", {good.begin(), good.begin() + 78}, kPassword, size},
        {"over 1 MiB", tooLarge, kPassword, size},
        {"foreign magic", changed(0, 'X'), kPassword, "Invalid wallet file format"},
        {"version 0", changed(6, 0), kPassword, "Unsupported wallet version: 0"},
        {"version 3", changed(6, 3), kPassword, "Unsupported wallet version: 3"},
        {"empty password", good, "", "Password cannot be empty"},
    };
    const fs::path path = dir() / "damaged.dat";
    for (const Case& c : cases) {
        writeBytes(path, c.bytes);
        EXPECT_EQ(loadError(path, c.password), c.error) << c.label;
        // Comparing the complete content shows that a refused load writes nothing back. It holds
        // for the case with altered filler too, which loads and is still left as it is.
        EXPECT_EQ(readBytes(path), c.bytes) << c.label << ": the file was changed";
    }
    EXPECT_EQ(loadError(dir() / "absent.dat", kPassword), "File not found: " + (dir() / "absent.dat").string());
    EXPECT_EQ(loadError("", kPassword), "Filename cannot be empty");
}

TEST_F(WalletFile, SaveRefusesWalletsThatAreNotOneCanonicalIdentity) {
    const auto& golden = orvane::test::goldenWallets()[0];
    const auto& other = orvane::test::goldenWallets()[1];
    // Derives the address from the public key, so the address always fits and a save gets as far
    // as comparing the private with the public key.
    const auto walletOf = [](const std::string& privateKey, const std::string& publicKey) {
        Wallet wallet;
        wallet.overrideKeys(privateKey, publicKey, Wallet::deriveAddress(publicKey));
        return wallet;
    };
    Wallet foreignPhrase = orvane::test::goldenWallet(0);
    // The keys and address stay those of wallet 0; only the phrase is foreign. Saving has to
    // restore a wallet from the phrase to notice it.
    foreignPhrase.setMnemonic(other.mnemonic);
    Wallet invalidPhrase = orvane::test::goldenWallet(0);
    invalidPhrase.setMnemonic("not a recovery phrase");
    Wallet wrongAddress = orvane::test::goldenWallet(0);
    wrongAddress.overrideKeys(golden.privateKey, golden.publicKey, other.address);
    const std::string malformed = "Refusing to save a malformed or non-canonical hybrid wallet";
    struct Case {
        const char* label;
        Wallet wallet;
        std::string password;
        std::string error;
    };
    // Every case breaks one property and leaves the others intact, so its message shows which
    // check refused it. A mismatch in the ECDSA half is reported with a text about signing, and
    // one in the SPHINCS+ half with a text about saving, so the halves are checked separately.
    const Case cases[] = {
        {"empty record", Wallet(), kPassword, malformed},
        {"legacy keys", walletOf(golden.privateKey.substr(0, 64), golden.publicKey.substr(0, 66)), kPassword,
         malformed},
        {"address of another key", wrongAddress, kPassword, malformed},
        {"ECDSA half of another wallet", walletOf(golden.privateKey, other.publicKey.substr(0, 66) + golden.pqPublic),
         kPassword, "Wallet private/public key mismatch; refusing to sign"},
        {"SPHINCS+ half of another wallet", walletOf(golden.privateKey, golden.publicKey.substr(0, 66) + other.pqPublic),
         kPassword, "Refusing to save a wallet whose private and public keys differ"},
        {"mnemonic of another wallet", foreignPhrase, kPassword,
         "Refusing to save a wallet whose recovery phrase does not reproduce its keys"},
        {"invalid mnemonic", invalidPhrase, kPassword,
         "Refusing to save a wallet whose recovery phrase does not reproduce its keys"},
        {"empty password", orvane::test::goldenWallet(0), "", "Password cannot be empty"},
    };
    // The refused saves all aim at the good file, so its bytes are kept here to show afterwards
    // that no attempt touched it.
    const std::vector<uint8_t> before = readBytes(savedFile());
    for (const Case& c : cases) {
        try {
            WalletFileManager::saveToFile(c.wallet, c.password, savedFile().string());
            // Reached only when no exception came. ADD_FAILURE records the failure and lets the
            // loop go on to the remaining cases.
            ADD_FAILURE() << c.label << " saved";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error) << c.label;
        }
    }
    EXPECT_EQ(readBytes(savedFile()), before);
    // Just the wallet itself is in the folder, so none of the refused saves left a temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(savedFile().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WalletFile, LoadUpgradesOlderLayoutsAndRewritesThemCanonically) {
    const TestSealer sealer;
    const auto& golden = orvane::test::goldenWallets()[0];
    // The first 64 characters of the private key and the first 66 of the public key are what a
    // classical wallet consisted of. Loading must give back the full hybrid keys, whose SPHINCS+
    // halves can only come from the mnemonic.
    const std::string ecdsaPrivate = golden.privateKey.substr(0, 64);
    const std::string ecdsaPublic = golden.publicKey.substr(0, 66);
    struct Case {
        const char* label;
        std::string plaintext;
        uint8_t version;
        bool rewritten;
    };
    // In the version 2 case the sealed text is already canonical, so the version byte alone causes
    // the rewrite. The layout with the SPHINCS+ keys on lines of their own has no mnemonic; its
    // halves are joined in memory and the file stays as it is.
    const Case cases[] = {
        {"classical keys with mnemonic", classicalText(ecdsaPrivate, ecdsaPublic, golden.mnemonic), 1, true},
        {"uncompressed classical key with mnemonic",
         classicalText(ecdsaPrivate, uncompressedKey(ecdsaPublic), golden.mnemonic), 1, true},
        {"version 2", canonicalText(golden), 2, true},
        {"SPHINCS+ keys on lines 4 and 5", golden.privateKey.substr(0, 64) + "\n" + golden.publicKey.substr(0, 66) +
                                               "\n" + golden.address + "\n" + golden.pqPublic + "\n" +
                                               golden.privateKey.substr(64),
         1, false},
    };
    const fs::path path = dir() / "older.dat";
    for (const Case& c : cases) {
        sealer.seal(path, c.plaintext, c.version);
        const std::vector<uint8_t> before = readBytes(path);
        const Wallet loaded = WalletFileManager::loadFromFile(path.string(), kPassword);
        EXPECT_EQ(loaded.getPrivateKey(), golden.privateKey) << c.label;
        EXPECT_EQ(loaded.getPublicKey(), golden.publicKey) << c.label;
        EXPECT_EQ(loaded.getAddress(), golden.address) << c.label;
        const std::vector<uint8_t> after = readBytes(path);
        if (c.rewritten) {
            // Byte 6 is the version, so an upgraded file says 1 whatever it said before. The size
            // must be that of a newly saved golden wallet, which shows that the full keys and the
            // mnemonic went into it.
            EXPECT_EQ(after[6], 1) << c.label;
            EXPECT_EQ(after.size(), 63 + canonicalText(golden).size() + 16) << c.label;
        } else {
            EXPECT_EQ(after, before) << c.label;
        }
    }
}

TEST_F(WalletFile, LoadRefusesContentThatIsNotOneCanonicalIdentity) {
    const TestSealer sealer;
    const auto& golden = orvane::test::goldenWallets()[0];
    const auto& other = orvane::test::goldenWallets()[1];
    // The address is compared in its exact spelling. Text that decodes to the same bytes in upper
    // case is refused when loaded, although hex keys are accepted in either case elsewhere.
    std::string upperAddress = golden.address;
    for (char& c : upperAddress) c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* label;
        std::string plaintext;
        std::string error;
    };
    // All of these decrypt correctly, since the sealer uses the right password, so each refusal is
    // about the content. The empty text makes the smallest file that passes the size check, 63 +
    // 16 = 79 bytes, and is turned down only after decryption.
    const Case cases[] = {
        {"classical keys without mnemonic",
         golden.privateKey.substr(0, 64) + "\n" + golden.publicKey.substr(0, 66) + "\n" + golden.address,
         "Legacy classical-only wallet cannot be upgraded safely without its mnemonic"},
        // Migration rewrites the file from the mnemonic: a classical key that
        // the mnemonic does not give would be lost, so the file must stay.
        {"classical keys of another wallet with this mnemonic",
         classicalText(other.privateKey.substr(0, 64), other.publicKey.substr(0, 66), golden.mnemonic),
         "Wallet recovery phrase does not reproduce its stored identity"},
        {"classical private key with another wallet's uncompressed public key",
         classicalText(golden.privateKey.substr(0, 64), uncompressedKey(other.publicKey.substr(0, 66)),
                       golden.mnemonic),
         "Wallet recovery phrase does not reproduce its stored identity"},
        {"mnemonic of another wallet",
         golden.privateKey + "\n" + golden.publicKey + "\n" + golden.address + "\n" + other.mnemonic,
         "Wallet recovery phrase does not reproduce its stored identity"},
        {"address of another wallet", golden.privateKey + "\n" + golden.publicKey + "\n" + other.address,
         "Wallet hybrid identity failed integrity validation"},
        {"upper-case address", golden.privateKey + "\n" + golden.publicKey + "\n" + upperAddress,
         "Wallet key material has invalid lengths or encoding"},
        {"nothing sealed (a 79-byte file)", "", "Corrupt wallet data"},
        {"no line after the public key", golden.privateKey + "\n" + golden.publicKey, "Corrupt wallet data"},
    };
    const fs::path path = dir() / "foreign.dat";
    for (const Case& c : cases) {
        sealer.seal(path, c.plaintext);
        const std::vector<uint8_t> before = readBytes(path);
        EXPECT_EQ(loadError(path, kPassword), c.error) << c.label;
        // A refused file may be the owner's only copy of a key, so the load must leave every byte
        // in place.
        EXPECT_EQ(readBytes(path), before) << c.label;
    }
}

// The save and the load each write exactly their own lines, in order, with
// the file name, the size and the start of the address; elapsed times vary.
TEST_F(WalletFile, SaveAndLoadWriteExactlyTheirLines) {
    const auto& golden = orvane::test::goldenWallets()[0];
    const fs::path path = dir() / "lines.dat";
    const orvane::test::StderrCapture capture;
    WalletFileManager::saveToFile(orvane::test::goldenWallet(0), kPassword, path.string());
    // Read before the load starts, so the lines of the load cannot get into this list.
    const std::vector<std::string> saveLines = walletFileLines(capture.text());
    const orvane::test::StderrCapture capture2;
    (void)WalletFileManager::loadFromFile(path.string(), kPassword);
    const std::vector<std::string> loadLines = walletFileLines(capture2.text());

    using testing::ElementsAre;
    using testing::Eq;
    using testing::MatchesRegex;
    // Taken after the load, yet it is also the size the save reported: the file is canonical
    // already, so loading does not rewrite it.
    const std::string size = std::to_string(fs::file_size(path));
    // ElementsAre fixes both the number and the order of the lines. The path is compared with Eq
    // because it may contain characters with a meaning in a regular expression.
    EXPECT_THAT(saveLines, ElementsAre(Eq("INFO: Saving wallet to " + path.string()),
                                       Eq("DEBUG: Starting Argon2id key derivation (256MB RAM)..."),
                                       MatchesRegex("DEBUG: Argon2id completed in [0-9]+ ms"),
                                       MatchesRegex("INFO: Wallet saved: " + size + " bytes in [0-9]+ ms")));
    // Only the first 12 of the 40 address characters are logged. The line about the mnemonic says
    // that it was restored, without quoting it.
    EXPECT_THAT(loadLines,
                ElementsAre(Eq("INFO: Loading wallet from " + path.string()),
                            Eq("DEBUG: Starting Argon2id key derivation..."),
                            MatchesRegex("DEBUG: Argon2id completed in [0-9]+ ms"),
                            Eq("DEBUG: Restored mnemonic phrase from wallet file"),
                            MatchesRegex("INFO: Wallet loaded in [0-9]+ ms \\(address: " + golden.address.substr(0, 12) +
                                         "\\.\\.\\., PQ: YES\\)")));
}

// A save whose write or rename fails leaves the old file as it was and no
// temporary file beside it.
TEST_F(WalletFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const fs::path folder = dir() / "failing-save";
    fs::create_directories(folder);
    const fs::path path = folder / "wallet.dat";
    writeBytes(path, {'o', 'l', 'd'});
    {
        // The new file would need 63 + 16 bytes and the text on top, so a limit of 64 lets the
        // write begin and then fail. The braces end the limit before the rest of the test writes
        // anything.
        const FileSizeLimit limit(64);
        try {
            WalletFileManager::saveToFile(orvane::test::goldenWallet(0), kPassword, path.string());
            ADD_FAILURE() << "the save passed the file size limit";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Failed to write complete encrypted wallet file");
        }
    }
    EXPECT_EQ(readBytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // One entry, the old wallet.dat: the partly written temporary file has been removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // A directory in the file's place: the temporary file is written, its
    // rename fails, and it is removed again.
    const fs::path occupied = folder / "occupied";
    // The inner folder makes it visible whether the directory survived with its content.
    fs::create_directories(occupied / "inside");
    try {
        WalletFileManager::saveToFile(orvane::test::goldenWallet(0), kPassword, occupied.string());
        ADD_FAILURE() << "a wallet replaced a directory";
    } catch (const std::runtime_error& error) {
        // Only the start is compared, since the errno value behind it depends on the system.
        EXPECT_THAT(error.what(), testing::StartsWith("Atomic wallet replacement failed (errno "));
    }
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    // The two entries are wallet.dat and occupied.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "a temporary file was left";
}

// The rewrite of an older file is the one failure a load tolerates: the
// wallet is returned, the failure is one ERROR line, the file stays as it was.
TEST_F(WalletFile, ALoadWhoseRewriteFailsStillReturnsTheWallet) {
    const TestSealer sealer;
    const auto& golden = orvane::test::goldenWallets()[0];
    const fs::path folder = dir() / "failing-rewrite";
    fs::create_directories(folder);
    const fs::path path = folder / "wallet.dat";
    // The text is canonical and only the version is old, so the load itself succeeds and the
    // rewrite is the single step that can fail.
    sealer.seal(path, canonicalText(golden), 2);
    const std::vector<uint8_t> before = readBytes(path);

    Wallet loaded;
    // Set up before the limit, because the lines written while it is in force are the ones to be
    // checked.
    PipedStderr capture;
    std::string error;
    {
        // The limit affects writing alone: the old file can be read and decrypted, and only the
        // save of the upgraded file runs into it.
        const FileSizeLimit limit(64);
        try {
            loaded = WalletFileManager::loadFromFile(path.string(), kPassword);
        } catch (const std::exception& thrown) {
            // Keeps the text for an expectation after the capture has ended, so that an unexpected
            // exception is reported together with the other results.
            error = thrown.what();
        }
    }
    const std::vector<std::string> lines = walletFileLines(capture.finish());
    EXPECT_EQ(error, "") << "the failed rewrite failed the load";
    EXPECT_EQ(loaded.getPrivateKey(), golden.privateKey);
    EXPECT_EQ(loaded.getAddress(), golden.address);
    // The two counts work together: this one finds the expected line exactly once, the next finds
    // no other ERROR beside it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "ERROR: Failed to save upgraded wallet: Failed to write complete encrypted wallet file"),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("ERROR"); }),
              1);
    // The closing line of a successful load still comes last, after the failed rewrite.
    EXPECT_THAT(lines.back(), testing::StartsWith("INFO: Wallet loaded in "));
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
