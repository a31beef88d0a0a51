/*
 * Looks up a toast's title and its message in the resource strings, and fills the message's
 * placeholders with the given arguments.
 */
#include "daemon/service/TwoLineToast.h"

namespace mossfeather {

TwoLineToast BuildTwoLineToast(platform::ResourceStrings& strings, std::string_view titleKey,
                               std::string_view messageKey,
                               const std::vector<std::string>& arguments) {
    return TwoLineToast{
        strings.GetString(titleKey),
        platform::FormatResourceText(strings.GetString(messageKey), arguments),
    };
}

}  // namespace mossfeather
