#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ResourceStrings.h"
#include "platform/Toaster.h"

namespace mossfeather {

// A toast's two lines: the title as the resources give it, the message with arguments put
// in place of its "%s" (never used as a printf format).
struct TwoLineToast {
    std::string title;
    std::string message;
};

TwoLineToast BuildTwoLineToast(platform::ResourceStrings& strings, std::string_view titleKey,
                               std::string_view messageKey,
                               const std::vector<std::string>& arguments = {});

inline void ShowTwoLineToast(platform::Toaster& toaster, const TwoLineToast& toast) {
    toaster.Show(toast.title, toast.message);
}

}  // namespace mossfeather
