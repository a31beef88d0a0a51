#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mossfeather {

struct IntelHexVerdict {
    bool valid = false;
    std::size_t line = 0;     // 1-based line of the first fault; 0 when valid
    std::string_view reason;  // a fixed text; empty when valid
};

// Checks that text is a complete Intel HEX file: every line one record (":", byte count,
// address, type 00 to 05, data, checksum), lengths consistent, checksums right, the end
// record last. Only line breaks may follow the end record.
IntelHexVerdict CheckIntelHex(std::string_view text);

inline bool IsValidIntelHex(std::string_view text) {
    return CheckIntelHex(text).valid;
}

// Checks that text is an image worth flashing into a chip with flashSize bytes of flash: a
// complete Intel HEX file (as CheckIntelHex) with at least one data record, every data
// record lying inside the flash. The flashing tool erases the chip before it writes, so an
// image without data would leave it empty.
IntelHexVerdict CheckFlashImage(std::string_view text, std::size_t flashSize);

}  // namespace mossfeather
