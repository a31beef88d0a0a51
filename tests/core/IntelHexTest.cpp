/*
 * Tests the Intel HEX checks: each case gives a text, whether it should pass and the 1-based line
 * of its first fault, 0 when it passes. CheckIntelHex judges the record format alone, while
 * CheckFlashImage also needs data records and keeps them within a flash size, here 32 KiB.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/IntelHex.h"

using mossfeather::CheckFlashImage;
using mossfeather::CheckIntelHex;
using mossfeather::IntelHexVerdict;

namespace {

struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::size_t line;  // of the first fault
};

// Check is any callable from the text to an IntelHexVerdict, so the flash check can be bound to
// its size by a lambda; a reason must be given exactly when the verdict is invalid.
template <class Check>
void ExpectVerdicts(const std::vector<Case>& cases, Check check) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IntelHexVerdict verdict = check(c.text);
        EXPECT_EQ(verdict.valid, c.valid) << verdict.reason;
        EXPECT_EQ(verdict.line, c.line);
        EXPECT_EQ(verdict.reason.empty(), c.valid);
    }
}

}  // namespace

TEST(IntelHex, AcceptsCompleteFilesAndNamesTheFirstFaultyLine) {
    ExpectVerdicts(
        {
            {"end record only", ":00000001FF\n", true, 0},
            {"data, addresses, start, CRLF, lower case, no final break",
             ":020000040000FA\r\n:0300300002337a1e\r\n:"
             "10010000000102030405060708090A0B0C0D0E0F77\r\n"
             ":0400000500000000F7\r\n:00000001ff",
             true, 0},
            {"blank lines after the end", ":00000001FF\n\n\r\n", true, 0},
            {"empty", "", false, 1},
            {"no end record", ":0300300002337A1E\n", false, 1},
            {"checksum off by one", ":0300300002337A1F\n:00000001FF\n", false, 1},
            {"count larger than data", ":0400300002337A1D\n:00000001FF\n", false, 1},
            // The extra byte is zero, so the checksum still comes out right.
            {"a byte after the checksum", ":0300300002337A1E00\n:00000001FF\n", false, 1},
            {"odd digit count", ":0300300002337A1\n:00000001FF\n", false, 1},
            {"not a hex digit", ":03003000023G7A1E\n:00000001FF\n", false, 1},
            {"leading blank", " :00000001FF\n", false, 1},
            {"blank line between records", ":0300300002337A1E\n\n:00000001FF\n", false, 2},
            {"unknown record type", ":0100000600F9\n:00000001FF\n", false, 1},
            {"end record with data", ":0100000100FE\n", false, 1},
            {"address record too short", ":0100000400FB\n:00000001FF\n", false, 1},
            {"data after the end", ":00000001FF\n:0300300002337A1E\n", false, 2},
            {"an error page", "<html><body>502 Bad Gateway</body></html>\n", false, 1},
        },
        CheckIntelHex);
}

TEST(IntelHex, FlashImageNeedsDataAndEveryDataRecordInsideTheChip) {
    ExpectVerdicts(
        {
            {"end record only", ":00000001FF\n", false, 1},
            {"address and start records only",
             ":020000040000FA\n:0400000500000000F7\n:00000001FF\n", false, 3},
            {"data at the start", ":0300300002337A1E\n:00000001FF\n", true, 0},
            {"last byte of the flash", ":017FFF00AAD7\n:00000001FF\n", true, 0},
            {"one byte past the flash", ":027FFF00AABB1B\n:00000001FF\n", false, 1},
            {"segment base past the flash", ":020000020800F4\n:0100000000FF\n:00000001FF\n", false,
             2},
            {"linear base past the flash", ":020000040001F9\n:0100000000FF\n:00000001FF\n", false,
             2},
            {"not Intel HEX at all", "<html></html>\n", false, 1},
        },
        [](const std::string& text) { return CheckFlashImage(text, 32 * 1024); });
}
