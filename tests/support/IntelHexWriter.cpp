/*
 * Builds Intel HEX text record by record and writes it to a file; Write decides record lengths and
 * address records, and AppendRecord formats each one and sums its checksum.
 */
#include "tests/support/IntelHexWriter.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace mossfeather::testing {

namespace {

constexpr std::size_t kRecordBytes = 16;
constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEnd = 0x01;
constexpr std::uint8_t kExtendedLinearAddress = 0x04;

// One record: ':' count address type data checksum, in upper-case hex, ended by CR LF.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t address,
                  std::span<const std::uint8_t> data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::uint8_t sum = 0;
    const auto put = [&](std::uint8_t byte) {
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        sum = static_cast<std::uint8_t>(sum + byte);
    };
    out += ':';
    put(static_cast<std::uint8_t>(data.size()));
    put(static_cast<std::uint8_t>(address >> 8));
    put(static_cast<std::uint8_t>(address & 0xFF));
    put(type);
    for (const std::uint8_t byte : data) {
        put(byte);
    }
    // The checksum is the two's complement of the byte sum, so all bytes of a record add to zero
    // mod 256: the end record :00000001 sums to 0x01 and gets FF.
    put(static_cast<std::uint8_t>(-sum));
    out += "\r\n";
}

}  // namespace

std::string IntelHexWriter::Write(std::span<const std::uint8_t> data, std::uint32_t start) {
    std::string out;
    // upper starts at 0, so data placed below 64 KiB gets no address record; empty data yields
    // only the end record.
    std::uint32_t upper = 0;
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::uint32_t address = start + static_cast<std::uint32_t>(offset);
        if ((address >> 16) != upper) {
            upper = address >> 16;
            const std::uint8_t segment[2] = {static_cast<std::uint8_t>(upper >> 8),
                                             static_cast<std::uint8_t>(upper & 0xFF)};
            AppendRecord(out, kExtendedLinearAddress, 0, segment);
        }
        // Example: start 0xFFF8 with 20 bytes gives an 8-byte record at FFF8, then an address
        // record 0001 and a 12-byte record at 0000, then the end record.
        const std::size_t toBoundary = 0x10000 - (address & 0xFFFF);
        const std::size_t length = std::min({kRecordBytes, data.size() - offset, toBoundary});
        AppendRecord(out, kData, static_cast<std::uint16_t>(address & 0xFFFF),
                     data.subspan(offset, length));
        offset += length;
    }
    AppendRecord(out, kEnd, 0, {});
    return out;
}

void IntelHexWriter::WriteFile(const std::filesystem::path& path,
                               std::span<const std::uint8_t> data, std::uint32_t start) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << Write(data, start);
    // Closing before the check makes a failed open or a failed flush show in the stream state.
    file.close();
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace mossfeather::testing
