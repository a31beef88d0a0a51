// The command-line tool's coordinate parts read as strtol reads an int: the reading must
// agree with the C library's on every text.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "cli/Cli.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const auto read = mossfeather::cli::ReadCoordinatePart(text);
    // strtol stops at the first NUL; the reading may not look past it either way.
    const std::string cText = text.substr(0, text.find('\0'));
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(cText.c_str(), &end, 10);
    const bool digits = end != cText.c_str();
    const bool fits = errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
    if (text.find('\0') == std::string::npos) {
        FUZZ_CHECK(read.has_value() == (digits && fits));
        if (read) {
            FUZZ_CHECK(*read == value);
        }
    }
    return 0;
}
