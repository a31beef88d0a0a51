/*
 * Validates Intel HEX text one line at a time. Check splits the text at line feeds, drops a
 * trailing carriage return and passes each line to RecordFault. RecordFault decodes the hex pairs,
 * checks length and checksum, and updates a Placement that carries across lines, so extended
 * address records shift the data records after them. The first fault stops the scan and is
 * reported with its 1-based line. CheckIntelHex scans without a flash size; CheckFlashImage also
 * bounds where data may end and requires at least one non-empty data record.
 */
#include "daemon/core/IntelHex.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace mossfeather {

namespace {

// Value of one hex digit in either case, or -1 for any other character, which DecodePairs treats
// as a fault.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The record's bytes after the colon, or nothing when a character is not a hex pair.
std::optional<std::vector<std::uint8_t>> DecodePairs(std::string_view hex) {
    // An odd count would leave half a pair at the end.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// Where a record's data lands: its 16-bit address and byte count, with the base set by
// the address records before it.
struct Placement {
    std::uint64_t base = 0;
    bool data = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
};

// Why the record on this line is wrong, or empty when it is right.
std::string_view RecordFault(std::string_view line, bool& isEnd, Placement& placement) {
    if (line.empty() || line.front() != ':') {
        return "record does not start with ':'";
    }
    const auto bytes = DecodePairs(line.substr(1));
    if (!bytes) {
        return "not hexadecimal digit pairs";
    }
    // count, address (2), type, checksum
    if (bytes->size() < 5) {
        return "record too short";
    }
    const std::size_t count = (*bytes)[0];
    if (bytes->size() != count + 5) {
        return "byte count does not match the record";
    }
    // The checksum byte is chosen so that all bytes, itself included, sum to a multiple of 256:
    // the end record :00000001FF sums 0x01 + 0xFF = 0x100.
    unsigned sum = 0;
    for (std::uint8_t b : *bytes) {
        sum += b;
    }
    if (sum % 256 != 0) {
        return "checksum mismatch";
    }
    const std::uint8_t type = (*bytes)[3];
    // The address is big-endian in bytes 1 and 2.
    const std::uint64_t address = static_cast<std::uint64_t>((*bytes)[1]) << 8 | (*bytes)[2];
    // Cleared on every record so that a non-data record never leaves the previous data range for
    // Check to test again.
    placement.data = false;
    switch (type) {
        case 0x00:
            placement.data = true;
            placement.start = placement.base + address;
            placement.end = placement.start + count;
            break;
        case 0x01:
            if (count != 0) {
                return "end record carries data";
            }
            isEnd = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2) {
                return "address record of wrong length";
            }
            // Type 02 sets a segment base (value times 16) and type 04 a linear base (value times
            // 65536). :020000040001F9 sets base 0x10000, so a later data record at 0x0100 lands at
            // 0x10100.
            placement.base = (static_cast<std::uint64_t>((*bytes)[4]) << 8 | (*bytes)[5])
                             << (type == 0x02 ? 4 : 16);
            break;
        // Start address records are checked for length only and leave the placement alone.
        case 0x03:
        case 0x05:
            if (count != 4) {
                return "start address record of wrong length";
            }
            break;
        default:
            return "unknown record type";
    }
    return {};
}

}  // namespace

namespace {

// With no flashSize, data is neither bounded nor required.
IntelHexVerdict Check(std::string_view text, std::optional<std::size_t> flashSize) {
    std::size_t lineNumber = 0;
    bool ended = false;
    bool hasData = false;
    Placement placement;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // A last line without a line feed is still checked. A trailing line feed adds no empty
        // line, because text becomes empty and the loop ends.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // After the end record only empty lines, or a lone carriage return, may follow.
        if (ended) {
            if (!line.empty()) {
                return {false, lineNumber, "data after the end record"};
            }
            continue;
        }
        const std::string_view fault = RecordFault(line, ended, placement);
        if (!fault.empty()) {
            return {false, lineNumber, fault};
        }
        if (flashSize && placement.data) {
            // end is one past the last byte, so data ending exactly at the flash size fits: with
            // 32768 bytes, a 16-byte record at 0x7FF0 ends at 0x8000 and passes.
            if (placement.end > *flashSize) {
                return {false, lineNumber, "data beyond the chip's flash"};
            }
            // A data record with a byte count of 0 does not count as data.
            hasData = hasData || placement.end > placement.start;
        }
    }
    // An empty text has its fault on its first (empty) line.
    if (!ended) {
        return {false, std::max<std::size_t>(lineNumber, 1), "no end record"};
    }
    // No single record is at fault here, so the last line scanned is reported.
    if (flashSize && !hasData) {
        return {false, lineNumber, "no data record"};
    }
    return {true, 0, {}};
}

}  // namespace

IntelHexVerdict CheckIntelHex(std::string_view text) {
    return Check(text, std::nullopt);
}

IntelHexVerdict CheckFlashImage(std::string_view text, std::size_t flashSize) {
    return Check(text, flashSize);
}

}  // namespace mossfeather
