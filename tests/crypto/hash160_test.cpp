/*
 * Runs hash160 over published and computed vectors from one JSON file, and counts the cases so
 * that a file without any cannot pass.
 */
#include "crypto/hash160.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_data.h"

namespace {

using orvane::test::unhex;

TEST(Hash160, AgreesWithPublishedAndComputedVectors) {
    const auto vectors = orvane::test::readJson("hash160.json");
    size_t checked = 0;
    for (const char* group : {"hash160_published", "hash160_computed"}) {
        for (const auto& entry : vectors[group]) {
            const std::vector<uint8_t> input = unhex(entry["input_hex"]);
            // A length that disagrees with the hex means damaged test data, so the test stops
            // here.
            ASSERT_EQ(input.size(), entry["input_len"].get<size_t>());
            const orvane::Hash160 digest = orvane::hash160(input);
            EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), unhex(entry["hash160"]))
                << group << ", " << entry["input_hex"].get<std::string>().substr(0, 16);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);  // the groups were found in the file
}

}  // namespace
