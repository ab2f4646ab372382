// Seeds a data directory for a new network: the node never makes block 0
// itself, so the first node of a network gets the built-in genesis block,
// and optionally more blocks, from this tool, through the same acceptance
// (Node::addBlock) that blocks from peers take.
//
//   seed_data_dir [BLOCKS_FILE]
//
// The directory is the one OrvaneNode would use (HOME, and config.wpk's
// "[database]" path); the node must not be running, since the store admits
// one process. BLOCKS_FILE holds one block a line as the lowercase hex of its
// "ORVB" encoding (what tools/mine_test_blocks writes); blocks already
// stored at their height are passed over, so seeding twice changes nothing.
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "chain/Node.h"
#include "common/CryptoUtils.h"

namespace {

Block decodeLine(const std::string& line, const std::string& origin) {
    try {
        const std::vector<uint8_t> bytes = fromHex(line);
        return Block::fromRawData(std::string(bytes.begin(), bytes.end()));
    } catch (const std::exception& error) {
        throw std::runtime_error(origin + ": " + error.what());
    }
}

bool alreadyStored(const Node& node, const Block& block) {
    return block.index < node.getChainSize() && node.getBlockByIndex(block.index).hash == block.hash;
}

// Offers the block unless the store has it; throws when the node refuses it.
void feed(Node& node, const Block& block, const std::string& origin) {
    if (alreadyStored(node, block)) return;
    if (!node.addBlock(block) || !alreadyStored(node, block)) {
        throw std::runtime_error(origin + ": block " + std::to_string(block.index) + " was refused");
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 2) {
        std::cerr << "usage: seed_data_dir [BLOCKS_FILE]\n";
        return 2;
    }
    try {
        Node node(Node::CHAINGUARD_DISABLED);
        feed(node, node.createAlphaBlock(), "the built-in genesis");
        if (argc == 2) {
            std::ifstream in(argv[1]);
            if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
            int lineNumber = 0;
            for (std::string line; std::getline(in, line);) {
                ++lineNumber;
                if (line.empty()) continue;
                const std::string origin = std::string(argv[1]) + " line " + std::to_string(lineNumber);
                feed(node, decodeLine(line, origin), origin);
            }
        }
        const Block tip = node.getLatestBlock();
        std::cout << "Seeded: height " << tip.index << ", tip " << tip.hash << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "seed_data_dir: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
