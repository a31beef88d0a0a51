/*
 * Walks a HID report descriptor item by item and names its top-level application collections. It
 * tracks only three things: the global usage page with its push/pop stack, the first local usage
 * since the last main item, and the collection depth. Each application collection opened at depth
 * 0 after a usage yields one HidApplication, and HasKeyboardApplication searches that list. A
 * truncated item, a pop or end collection with nothing to match, or going past the depth or push
 * limit ends the walk, and what was gathered so far is returned.
 */
#include "platform/ReportDescriptor.h"

namespace mossfeather::platform {

namespace {

enum ItemType : std::uint8_t { Main = 0, Global = 1, Local = 2 };
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::uint8_t kTagCollection = 0xA;
constexpr std::uint8_t kTagEndCollection = 0xC;
constexpr std::uint8_t kTagUsagePage = 0x0;
constexpr std::uint8_t kTagPush = 0xA;
constexpr std::uint8_t kTagPop = 0xB;
constexpr std::uint8_t kTagUsage = 0x0;
constexpr std::uint32_t kApplicationCollection = 0x01;
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxPushes = 16;

}  // namespace

std::vector<HidApplication> TopLevelApplications(std::span<const std::uint8_t> descriptor) {
    std::vector<HidApplication> applications;
    std::uint16_t usagePage = 0;
    std::vector<std::uint16_t> pushedPages;
    // First usage since the last main item; a 4-byte usage carries its own page.
    bool haveUsage = false;
    std::uint32_t usage = 0;
    bool usageHasPage = false;
    int depth = 0;

    std::size_t at = 0;
    const std::size_t end = descriptor.size();
    while (at < end) {
        const std::uint8_t prefix = descriptor[at++];
        if (prefix == kLongItemPrefix) {
            // A long item is 0xFE, a data size byte and a tag byte, then the data. Both header
            // bytes must be present before the size is read, and the data is skipped unread.
            if (end - at < 2) {
                break;
            }
            const std::size_t size = descriptor[at];
            at += 2;
            if (end - at < size) {
                break;
            }
            at += size;
            continue;
        }
        // A short item's prefix packs the size in bits 0-1 (code 3 means 4 bytes), the type in
        // bits 2-3 and the tag in bits 4-7. For example, 0xA1 gives size 1, type Main and tag 0xA,
        // which is a Collection.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (end - at < size) {
            break;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= static_cast<std::uint32_t>(descriptor[at + i]) << (8 * i);
        }
        at += size;
        const auto type = static_cast<std::uint8_t>((prefix >> 2) & 3);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);

        if (type == Main) {
            if (tag == kTagCollection) {
                // Only collections opened at the outermost level count, and the low data byte must
                // be the Application type. A collection with no usage before it is skipped, but
                // the depth still grows.
                if (depth == 0 && (value & 0xFF) == kApplicationCollection && haveUsage) {
                    const std::uint32_t u = usage;
                    applications.push_back(
                        usageHasPage ? HidApplication{static_cast<std::uint16_t>(u >> 16),
                                                      static_cast<std::uint16_t>(u & 0xFFFF)}
                                     : HidApplication{usagePage, static_cast<std::uint16_t>(u)});
                }
                if (++depth > kMaxDepth) {
                    break;
                }
            } else if (tag == kTagEndCollection) {
                if (depth == 0) {
                    break;
                }
                --depth;
            }
            // Every main item, not only Collection, clears the local usage, so a usage never
            // carries over to a later collection.
            haveUsage = false;
        } else if (type == Global) {
            if (tag == kTagUsagePage) {
                usagePage = static_cast<std::uint16_t>(value & 0xFFFF);
            } else if (tag == kTagPush) {
                if (pushedPages.size() == kMaxPushes) {
                    break;
                }
                pushedPages.push_back(usagePage);
            } else if (tag == kTagPop) {
                if (pushedPages.empty()) {
                    break;
                }
                usagePage = pushedPages.back();
                pushedPages.pop_back();
            }
        } else if (type == Local && tag == kTagUsage && !haveUsage) {
            // Only the first usage counts. A 4-byte usage holds its own page in the upper 16 bits,
            // so 0x00010006 is page 1, usage 6.
            haveUsage = true;
            usage = value;
            usageHasPage = size == 4;
        }
    }
    return applications;
}

bool HasKeyboardApplication(std::span<const std::uint8_t> descriptor) {
    for (const auto& application : TopLevelApplications(descriptor)) {
        if (application.usagePage == 1 && application.usage == 6) {
            return true;
        }
    }
    return false;
}

}  // namespace mossfeather::platform
