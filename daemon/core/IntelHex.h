#pragma once

#include <cstddef>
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

}  // namespace mossfeather
