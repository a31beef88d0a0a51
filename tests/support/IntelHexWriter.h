#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace mossfeather::testing {

// Writes bytes placed at a start address as Intel HEX text: data records of up to 16
// bytes that never cross a 64 KiB boundary, an extended linear address record wherever
// the upper 16 address bits change, and the end record.
class IntelHexWriter {
public:
    static std::string Write(std::span<const std::uint8_t> data, std::uint32_t start = 0);
    // Throws std::runtime_error when the file cannot be written.
    static void WriteFile(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                          std::uint32_t start = 0);
};

}  // namespace mossfeather::testing
