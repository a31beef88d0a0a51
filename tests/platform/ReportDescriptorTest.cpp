/*
 * Checks TopLevelApplications, which lists the usage page and usage of each application collection
 * at the top level of a HID report descriptor. It also checks HasKeyboardApplication, which says
 * whether one of them is the pair the keyboard descriptor yields. The cases cover nested and
 * non-application collections, long items, extended usages, push and pop, usages used up by
 * earlier main items, truncated input, and an end collection with nothing open. A final test feeds
 * deep nesting and long runs of pushes to show that input size does not make the work grow without
 * bound.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ReportDescriptor.h"

using mossfeather::platform::HasKeyboardApplication;
using mossfeather::platform::HidApplication;
using mossfeather::platform::TopLevelApplications;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A boot keyboard: modifiers, reserved byte, LED output, six key codes.
const Bytes kKeyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
// Expected to yield the single application {0x0C, 1} and no keyboard.
const Bytes kConsumerControl = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x19,
                                0x00, 0x2A, 0x3C, 0x02, 0x15, 0x00, 0x26, 0x3C, 0x02,
                                0x95, 0x01, 0x75, 0x10, 0x81, 0x00, 0xC0};
// A mouse with one collection inside its application collection; only the outer one is expected in
// the list.
const Bytes kMouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
                      0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01,
                      0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0xC0, 0xC0};

// Descriptors are joined back to back, so one stream must yield each collection in order.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Each case holds the bytes, the applications expected in order, and whether a keyboard is
// expected.
struct DescriptorCase {
    std::string name;
    Bytes descriptor;
    std::vector<HidApplication> applications;
    bool keyboard;
};

}  // namespace

TEST(ReportDescriptor, FindsTopLevelApplicationCollections) {
    const std::vector<DescriptorCase> cases = {
        {"keyboard", kKeyboard, {{1, 6}}, true},
        {"consumer control", kConsumerControl, {{0x0C, 1}}, false},
        {"mouse with a nested physical collection", kMouse, {{1, 2}}, false},
        {"consumer control then keyboard",
         Concat({kConsumerControl, kKeyboard}),
         {{0x0C, 1}, {1, 6}},
         true},
        // A keyboard usage inside another collection is not a top-level application.
        {"keyboard collection nested in a vendor collection",
         Concat({{0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01}, kKeyboard, {0xC0}}),
         {{0xFF00, 1}},
         false},
        // Usage page 1 with a physical (not application) collection.
        {"keyboard usage on a physical collection",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x00, 0xC0},
         {},
         false},
        {"long item skipped",
         Concat({{0xFE, 0x03, 0x10, 0xA1, 0x01, 0x09}, kKeyboard}),
         {{1, 6}},
         true},
        // A 4-byte usage carries its own page and wins over the current usage page.
        {"extended usage",
         {0x05, 0x0C, 0x0B, 0x06, 0x00, 0x01, 0x00, 0xA1, 0x01, 0xC0},
         {{1, 6}},
         true},
        // Push saves the page; the keyboard collection comes after the pop restores it.
        {"push and pop",
         {0x05, 0x01, 0xA4, 0x05, 0x0C, 0xB4, 0x09, 0x06, 0xA1, 0x01, 0xC0},
         {{1, 6}},
         true},
        // Local usages are cleared by each main item.
        {"usage consumed by an earlier main item",
         {0x05, 0x01, 0x09, 0x06, 0x81, 0x02, 0xA1, 0x01, 0xC0},
         {},
         false},
        {"truncated item keeps what came before",
         Concat({kConsumerControl, {0x05, 0x01, 0x09, 0x06, 0xA1}}),
         {{0x0C, 1}},
         false},
        {"truncated long item", {0xFE, 0x20, 0x00, 0x01, 0x02}, {}, false},
        {"end collection at top level stops",
         {0xC0, 0x05, 0x01, 0x09, 0x06, 0xA1, 0x01},
         {},
         false},
        {"empty", {}, {}, false},
    };
    // Both functions are checked on the same bytes, so their answers have to agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TopLevelApplications(c.descriptor), c.applications);
        EXPECT_EQ(HasKeyboardApplication(c.descriptor), c.keyboard);
    }
}

// Ten thousand open collections with a keyboard application inside must give an empty result
// without exhausting anything. Then 1000 pushes ahead of a full keyboard descriptor give false, so
// a bound on pushes ends the parse.
TEST(ReportDescriptor, DeepNestingIsBounded) {
    Bytes deep;
    for (int i = 0; i < 10000; ++i) {
        deep.insert(deep.end(), {0xA1, 0x00});
    }
    deep.insert(deep.end(), {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01});
    EXPECT_TRUE(TopLevelApplications(deep).empty());
    Bytes pushes(1000, 0xA4);
    EXPECT_FALSE(HasKeyboardApplication(Concat({pushes, kKeyboard})));
}
