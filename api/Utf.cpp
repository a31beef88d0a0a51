/*
 * Converts between UTF-8 and UTF-16 without a platform library, decoding each input to a code
 * point and re-encoding it. Malformed input never throws: each bad sequence or lone surrogate
 * becomes one U+FFFD.
 */
#include "api/Utf.h"

#include <cstdint>

namespace MossfeatherDaemon {

namespace {

// U+FFFD REPLACEMENT CHARACTER, written in place of each sequence that cannot be decoded.
constexpr char32_t kReplacement = 0xFFFD;

// Requires c at most 0x10FFFF. Example: U+1F600 minus 0x10000 is 0xF600, giving high 0xD800+0x3D =
// 0xD83D and low 0xDC00+0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// Picks 1 to 4 bytes by range. Example: U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Never more UTF-16 units than input bytes, so one reservation covers the whole output.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        int length = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            length = 2, c = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, c = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, c = b0 & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        int taken = 1;
        bool ok = true;
        for (; taken < length; ++taken) {
            if (i + taken >= text.size()) {
                ok = false;
                break;
            }
            const auto b = static_cast<std::uint8_t>(text[i + taken]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        // Rejects overlong forms (c below the minimum for its length), values past U+10FFFF and
        // encoded surrogates.
        if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(kReplacement);
            // On a broken sequence only the bytes already read are skipped, so the byte that broke
            // it is read again as a new lead. Example: E2 41 gives U+FFFD and then 'A'.
            i += ok ? length : taken;
            continue;
        }
        AppendUtf16(out, c);
        i += length;
    }
    return out;
}

// Reserving text.size() covers the common case; longer output simply grows.
std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A high surrogate without a following low one, or a low surrogate on its own.
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

}  // namespace MossfeatherDaemon
