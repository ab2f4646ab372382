// Mines the real proof-of-work blocks that the end-to-end tests feed to
// their daemons: one branch of coinbase-only blocks on top of the built-in
// genesis block, each with its Merkle root and the state root of the UTXO
// set after it, mined on the CPU over the real dataset and checked with the
// low-memory verifier (the one every node runs) before it is written.
//
//   mine_test_blocks [--threads N] [--start-nonce N] TAG:COUNT:FILE...
//
// Each TAG:COUNT:FILE is one branch of COUNT blocks. FILE gets one line per
// block, block 1 first: the lowercase hex of the block's "ORVB" encoding,
// the form tools/seed_data_dir reads. Lines already in FILE are taken as the
// branch so far and mining goes on above them, so an interrupted run
// resumes. The tag goes into each block's data and coinbase message, so two
// tags give two different branches from genesis. All branches are mined in
// one process so that the 2 GiB dataset is generated once. The progress
// lines name the nonces searched; --start-nonce lets a later run of the same
// block (its header depends only on the branch so far) begin where an
// interrupted one stopped, for the first block it mines. The files under
// tests/data were made with:
//   mine_test_blocks --threads 4 a:1:tests/data/mined_branch_a.hex b:2:tests/data/mined_branch_b.hex
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/startup/Genesis.h"
#include "chain/UTXO.h"
#include "chain/utxo/UtxoRoot.h"
#include "common/CryptoUtils.h"
#include "pow/poworv.h"
#include "pow/worker_crew.h"

namespace {

// The address every coinbase of these blocks pays (nobody holds its key).
constexpr const char* kMinerAddress = "7e57000000000000000000000000000000000002";
constexpr uint32_t kBatch = 4096;

struct Branch {
    std::string tag;
    int count = 0;
    std::string out;
};

struct Options {
    std::vector<Branch> branches;
    uint32_t threads = 4;
    uint64_t startNonce = 0;
};

[[noreturn]] void usage() {
    std::cerr << "usage: mine_test_blocks [--threads N] [--start-nonce N] TAG:COUNT:FILE...\n";
    std::exit(2);
}

Branch parseBranch(const std::string& text) {
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) usage();
    Branch branch{text.substr(0, first), std::stoi(text.substr(first + 1, second - first - 1)), text.substr(second + 1)};
    if (branch.tag.empty() || branch.count < 1 || branch.out.empty()) usage();
    return branch;
}

Options parse(int argc, char* argv[]) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--threads" && i + 1 < argc) {
            options.threads = static_cast<uint32_t>(std::stoul(argv[++i]));
        } else if (argument == "--start-nonce" && i + 1 < argc) {
            options.startNonce = std::stoull(argv[++i]);
        } else {
            options.branches.push_back(parseBranch(argument));
        }
    }
    if (options.branches.empty()) usage();
    return options;
}

void applyCoinbase(const Block& block, UTXOSet& set) {
    const Transaction& coinbase = block.transactions.at(0);
    for (size_t i = 0; i < coinbase.outputs.size(); ++i) {
        const TransactionOutput& output = coinbase.outputs[i];
        set[UTXOPointer{coinbase.id, static_cast<int32_t>(i)}] =
            UTXOInfo{output.amount, output.receiverAddress, block.index, true, false};
    }
}

// The next block above `parent`, complete but for its nonce and hash.
Block assemble(const Block& parent, const UTXOSet& before, const std::string& tag) {
    const int32_t index = parent.index + 1;
    if (index >= Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS) throw std::runtime_error("no retarget in this tool");
    const int64_t timestamp = parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS;
    Block block(index, timestamp, tag, parent.hash);
    block.bits = Block::HARDCORE_BITS;

    Transaction coinbase;
    coinbase.timestamp = timestamp;
    coinbase.outputs.emplace_back(Block::INITIAL_BLOCK_REWARD, std::string(kMinerAddress));
    coinbase.message = tag;
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    block.finalizeMerkleRoot();

    UTXOSet after = before;
    applyCoinbase(block, after);
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    block.vramMB = OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING);
    block.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);
    return block;
}

// Searches nonces from `first` over the dataset until one meets the bits.
void mine(Block& block, uint32_t threads, uint64_t first) {
    const std::vector<uint8_t> header = block.buildPowHeader();
    const uint32_t datasetMiB = OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING);
    PoWOrV::generateRamBuffer(datasetMiB, block.vramMB, block.ramWalkSteps);
    PoWOrV::init(header);
    PoWOrV::setDifficulty(block.bits);

    PoWOrV::WorkerCrew crew;  // one set of worker threads for every batch of this block
    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    for (uint64_t next = first;; next += kBatch) {
        const PoWOrV::GPUResult result = PoWOrV::mineCPU(crew, next, kBatch, threads);
        if (result.found) {
            block.nonce = result.nonce;
            block.hash = PoWOrV::hashToHex(result.hash);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= std::chrono::seconds(60)) {
            const double seconds = std::chrono::duration<double>(now - start).count();
            std::cerr << "[mine] block " << block.index << ": nonces below " << next + kBatch << " searched, "
                      << static_cast<uint64_t>(static_cast<double>(next + kBatch - first) / seconds) << " H/s"
                      << std::endl;
            lastReport = now;
        }
    }
}

// The check every node makes: the low-memory hash of the header meets the bits.
void verify(const Block& block) {
    const std::string hash = block.calculateHashPoWOrV();
    if (hash != block.hash) throw std::runtime_error("the miner's hash differs from the verifier's");
    if (!Block::isHashBelowTarget(hash, Block::bitsToTarget(block.bits))) {
        throw std::runtime_error("the verified hash does not meet the bits");
    }
    if (Block::fromRawData(block.toRawData()) != block) throw std::runtime_error("the encoding does not round-trip");
}

// The blocks already in `path`, checked to chain from genesis.
std::vector<Block> readBranch(const std::string& path, UTXOSet& set) {
    std::vector<Block> blocks{Genesis::buildAlphaBlock()};
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const std::vector<uint8_t> bytes = fromHex(line);
        Block block = Block::fromRawData(std::string(bytes.begin(), bytes.end()));
        if (block.index != blocks.back().index + 1 || block.previousHash != blocks.back().hash) {
            throw std::runtime_error("the blocks in " + path + " do not chain from genesis");
        }
        verify(block);
        applyCoinbase(block, set);
        blocks.push_back(std::move(block));
    }
    return blocks;
}

void mineBranch(const Branch& branch, uint32_t threads, uint64_t& startNonce) {
    UTXOSet set;
    std::vector<Block> blocks = readBranch(branch.out, set);
    std::ofstream out(branch.out, std::ios::app);
    if (!out) throw std::runtime_error("cannot open " + branch.out);
    while (static_cast<int>(blocks.size()) - 1 < branch.count) {
        Block block = assemble(blocks.back(), set, branch.tag);
        const auto start = std::chrono::steady_clock::now();
        mine(block, threads, std::exchange(startNonce, 0));
        verify(block);
        const std::string raw = block.toRawData();
        out << toHex(std::vector<uint8_t>(raw.begin(), raw.end())) << "\n" << std::flush;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cerr << "[mine] block " << block.index << " (" << branch.tag << ") nonce " << block.nonce << " hash "
                  << block.hash << " in " << seconds << " s" << std::endl;
        applyCoinbase(block, set);
        blocks.push_back(std::move(block));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const Options options = parse(argc, argv);
    try {
        uint64_t startNonce = options.startNonce;
        for (const Branch& branch : options.branches) mineBranch(branch, options.threads, startNonce);
    } catch (const std::exception& error) {
        std::cerr << "mine_test_blocks: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
