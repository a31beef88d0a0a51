#pragma once

#include <string>
#include <string_view>

namespace MossfeatherDaemon {

// UTF-8 -> UTF-16. Invalid or truncated sequences become U+FFFD; U+0000 is kept.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD; U+0000 is kept.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace MossfeatherDaemon
