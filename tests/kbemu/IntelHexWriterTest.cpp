/*
 * Compares IntelHexWriter::Write's whole text with hand-built Intel HEX. Data records hold at most
 * sixteen bytes, as the Counting(17) case shows. A type 04 extended linear address record comes
 * first whenever an address reaches a new 64 KiB segment. The end-of-file record comes last, and
 * every line ends in CR LF.
 */
#include "tests/support/IntelHexWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

using mossfeather::testing::IntelHexWriter;

std::vector<std::uint8_t> Counting(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// Expected texts worked out by hand from the record format.
TEST(IntelHexWriter, WritesRecords) {
    // Worked checksum for "one record": 03+00+30+00+02+33+7A = 0xE2, and 0x100 - 0xE2 = 0x1E, the
    // line's last byte; for 0x12340 the 04 record carries 0001 and the data record address 2340.
    const struct {
        const char* name;
        std::vector<std::uint8_t> data;
        std::uint32_t start;
        std::string text;
    } cases[] = {
        {"empty", {}, 0, ":00000001FF\r\n"},
        {"one record", {0x02, 0x33, 0x7A}, 0x0030, ":0300300002337A1E\r\n:00000001FF\r\n"},
        {"sixteen bytes a record", Counting(17), 0,
         ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
         ":0100100010DF\r\n"
         ":00000001FF\r\n"},
        {"split at 64 KiB",
         {0xAA, 0xBB, 0xCC, 0xDD},
         0xFFFE,
         ":02FFFE00AABB9C\r\n"
         ":020000040001F9\r\n"
         ":02000000CCDD55\r\n"
         ":00000001FF\r\n"},
        {"start above 64 KiB",
         {0x55},
         0x12340,
         ":020000040001F9\r\n"
         ":012340005547\r\n"
         ":00000001FF\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IntelHexWriter::Write(c.data, c.start), c.text) << c.name;
    }
}

}  // namespace
