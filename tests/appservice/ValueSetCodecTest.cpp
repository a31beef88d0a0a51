/*
 * Tests the binary codec for value sets and frames. Hand-built inputs show the layout: a set is a
 * little-endian 32-bit entry count, then for each entry a key (a 32-bit UTF-16 unit count and the
 * units, low byte first), a tag byte and that tag's payload. Round trips must keep each value's
 * exact type, and every malformed input must fail with one exact reason string. The encoder must
 * refuse anything the decoder's CodecLimits would reject, and the fuzzer's seed files must decode.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "appservice/AppServiceCodec.h"

namespace mossfeather::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry per value type and edge case: the bounds of each integer type, a NUL inside a string
// and a key, lone surrogates and a surrogate pair, nested and empty sets, and an empty key. The
// lone surrogates must come back unchanged, so strings travel as raw units without validation.
ValueSet EveryType() {
    ValueSet nested;
    nested.Insert(u"deeper", ValueSet());
    nested.Insert(u"n", PropertyValue::CreateUInt8(7));
    ValueSet set;
    set.Insert(u"null", Value());
    set.Insert(u"empty", PropertyValue::CreateString(u""));
    set.Insert(u"nul", PropertyValue::CreateString(std::u16string(u"a\0b", 3)));
    set.Insert(u"lone", PropertyValue::CreateString(
                            std::u16string{u'x', char16_t(0xD800), u'y', char16_t(0xDFFF)}));
    set.Insert(u"pair", PropertyValue::CreateString(u"\U0001F600"));
    set.Insert(u"i32min", PropertyValue::CreateInt32(std::numeric_limits<std::int32_t>::min()));
    set.Insert(u"i32max", PropertyValue::CreateInt32(std::numeric_limits<std::int32_t>::max()));
    set.Insert(u"i32neg", PropertyValue::CreateInt32(-1));
    set.Insert(u"u32min", PropertyValue::CreateUInt32(0));
    set.Insert(u"u32max", PropertyValue::CreateUInt32(std::numeric_limits<std::uint32_t>::max()));
    set.Insert(u"u64min", PropertyValue::CreateUInt64(0));
    set.Insert(u"u64max", PropertyValue::CreateUInt64(std::numeric_limits<std::uint64_t>::max()));
    set.Insert(u"u8min", PropertyValue::CreateUInt8(0));
    set.Insert(u"u8max", PropertyValue::CreateUInt8(255));
    set.Insert(u"true", PropertyValue::CreateBoolean(true));
    set.Insert(u"false", PropertyValue::CreateBoolean(false));
    set.Insert(u"emptySet", ValueSet());
    set.Insert(u"nested", nested);
    // The explicit length 12 keeps the NUL and the text after it in the key; built from the
    // literal alone, the key would end at the NUL.
    set.Insert(std::u16string(u"key\0with nul", 12), PropertyValue::CreateInt32(1));
    set.Insert(u"", PropertyValue::CreateInt32(2));
    return set;
}

TEST(ValueSetCodec, EveryTypeRoundTripsWithItsExactType) {
    const ValueSet set = EveryType();
    const auto bytes = EncodeValueSet(set);
    ASSERT_TRUE(bytes);
    std::string error;
    const auto back = DecodeValueSet(*bytes, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, set);
    // Equality compares types too: the same number boxed differently is another value.
    EXPECT_EQ(back->Lookup(u"u32max")->Type(), ValueType::UInt32);
    EXPECT_FALSE(back->Lookup(u"i32neg")->TryUInt32());
    EXPECT_EQ(back->Lookup(u"i32neg")->TryInt32(), -1);
    EXPECT_TRUE(back->Lookup(u"null")->IsNull());
    EXPECT_EQ(back->Lookup(u"nul")->TryString()->size(), 3u);
    EXPECT_EQ(back->Lookup(u"lone")->TryString()->at(1), char16_t(0xD800));
    EXPECT_TRUE(back->Lookup(u"emptySet")->TryValueSet()->Empty());
    EXPECT_NE(PropertyValue::CreateInt32(5), PropertyValue::CreateUInt32(5));
}

TEST(ValueSetCodec, EmptySetAndFramesRoundTrip) {
    std::string error;
    const auto empty = EncodeValueSet(ValueSet());
    ASSERT_TRUE(empty);
    // An empty set is its count alone, four zero bytes.
    EXPECT_EQ(*empty, (Bytes{0, 0, 0, 0}));

    Frame request;
    request.kind = FrameKind::Request;
    request.id = std::numeric_limits<std::uint64_t>::max();
    request.message = EveryType();
    Frame response;
    response.kind = FrameKind::Response;
    response.id = 9;
    response.status = 1;
    // answered differs from response only in status and in carrying an empty message, so a
    // response with an empty message must stay distinct from one with none.
    Frame answered = response;
    answered.status = 0;
    answered.message = ValueSet();
    Frame hello;
    hello.kind = FrameKind::Hello;
    hello.serviceName = "com.example.service";
    hello.familyName = "Family_1";
    Frame helloReply;
    helloReply.kind = FrameKind::HelloReply;
    helloReply.status = 3;
    for (const Frame& f : {request, response, answered, hello, helloReply}) {
        const auto body = EncodeFrame(f);
        ASSERT_TRUE(body);
        const auto back = DecodeFrame(*body, error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(*back, f);
    }
}

// Little-endian helpers for hand-made frames.
void Put32(Bytes& b, std::uint32_t v) {
    // A value of 1 becomes 1, 0, 0, 0.
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}
void PutKey(Bytes& b, const std::u16string& k) {
    Put32(b, static_cast<std::uint32_t>(k.size()));
    // Each unit is written low byte first, so "k" becomes 1, 0, 0, 0, 'k', 0.
    for (char16_t c : k) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}
// A set of one entry "k" whose value is the given tag and payload.
Bytes OneEntry(std::uint8_t tag, const Bytes& payload) {
    Bytes b;
    Put32(b, 1);
    PutKey(b, u"k");
    b.push_back(tag);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// Builds depth sets, each holding one entry "k" of tag 7, ending in an empty set, so depth counts
// the sets below the outermost; Nested(2) is 1,0,0,0,1,0,0,0,'k',0,7 twice, then 0,0,0,0.
Bytes Nested(std::size_t depth) {
    Bytes b;
    for (std::size_t i = 0; i < depth; ++i) {
        Put32(b, 1);
        PutKey(b, u"k");
        b.push_back(7);
    }
    Put32(b, 0);
    return b;
}

struct Malformed {
    const char* name;
    Bytes bytes;
    const char* reason;
};

TEST(ValueSetCodec, MalformedValueSetsAreRejectedWithTheirReason) {
    // Small limits let each one be broken with a few bytes.
    CodecLimits limits;
    limits.maxDepth = 4;
    limits.maxStringUnits = 8;
    limits.maxEntries = 3;
    limits.maxFrameBytes = 256;
    Bytes duplicate;
    Put32(duplicate, 2);
    PutKey(duplicate, u"k");
    duplicate.push_back(0);
    PutKey(duplicate, u"k");
    duplicate.push_back(0);
    Bytes tooMany;
    Put32(tooMany, 4);
    Bytes countBeyondBytes;
    Put32(countBeyondBytes, 3);
    Bytes trailing = OneEntry(0, {});
    trailing.push_back(0);
    Bytes longKey;
    Put32(longKey, 1);
    PutKey(longKey, u"123456789");
    Bytes longString = OneEntry(1, {});
    Put32(longString, 9);
    // The reasons show the order of checks. The 257 zero bytes would otherwise read as a count of
    // 0 with trailing bytes, so the size limit comes first. A count of 4 fails on the entry limit
    // before any entry is found missing, while a count of 3, within the limit, fails as a
    // truncated set. The truncated key declares 2 units, needing 4 bytes, with only 2 left.
    const std::vector<Malformed> table = {
        {"empty input", {}, "truncated"},
        {"truncated count", {1, 0}, "truncated"},
        {"truncated key", {1, 0, 0, 0, 2, 0, 0, 0, 'k', 0}, "truncated string"},
        {"truncated int32", OneEntry(2, {1, 2, 3}), "truncated"},
        {"truncated uint64", OneEntry(4, {1, 2, 3, 4, 5, 6, 7}), "truncated"},
        {"missing tag",
         [] {
             // The entry stops right after its key, so the tag byte itself is missing.
             Bytes b;
             Put32(b, 1);
             PutKey(b, u"k");
             return b;
         }(),
         "truncated"},
        {"string longer than its bytes", OneEntry(1, {3, 0, 0, 0, 'a', 0}), "truncated string"},
        {"unknown tag", OneEntry(8, {}), "unknown value tag"},
        {"tag 255", OneEntry(255, {}), "unknown value tag"},
        {"boolean 2", OneEntry(6, {2}), "boolean byte other than 0 or 1"},
        {"boolean 0xFF", OneEntry(6, {0xFF}), "boolean byte other than 0 or 1"},
        {"duplicate key", duplicate, "duplicate key"},
        {"trailing bytes", trailing, "trailing bytes"},
        {"too deep", Nested(5), "nesting deeper than the limit"},
        {"too many entries", tooMany, "more entries than the limit"},
        {"count beyond the bytes", countBeyondBytes, "truncated value set"},
        {"key too long", longKey, "string longer than the limit"},
        {"string too long", longString, "string longer than the limit"},
        {"frame too large", Bytes(257, 0), "frame larger than the limit"},
    };
    for (const auto& row : table) {
        std::string error;
        EXPECT_FALSE(DecodeValueSet(row.bytes, error, limits)) << row.name;
        // The error must match exactly, not merely contain the reason.
        EXPECT_EQ(error, row.reason) << row.name;
    }
    std::string error;
    // Four nested sets sit exactly at maxDepth 4, so the limit is inclusive.
    EXPECT_TRUE(DecodeValueSet(Nested(4), error, limits)) << error;
}

TEST(ValueSetCodec, MalformedFramesAreRejected) {
    // A response body is kind 4 and an 8-byte id, here zeros, followed by the status byte and the
    // message flag that withStatus appends.
    Bytes response = {4};
    for (int i = 0; i < 8; ++i) {
        response.push_back(0);
    }
    auto withStatus = [&](std::uint8_t status, std::uint8_t has) {
        Bytes b = response;
        b.push_back(status);
        b.push_back(has);
        return b;
    };
    // A request is kind 3 and an 8-byte id, here 1. With no set after it the body is truncated;
    // with an empty set and one spare byte it has trailing bytes.
    Bytes request = {3, 1, 0, 0, 0, 0, 0, 0, 0};
    Bytes requestTrailing = request;
    Put32(requestTrailing, 0);
    requestTrailing.push_back(0);
    const std::vector<Malformed> table = {
        {"empty body", {}, "truncated"},
        {"unknown kind", {9}, "unknown frame kind"},
        {"kind zero", {0}, "unknown frame kind"},
        {"request without message", request, "truncated"},
        {"request with trailing bytes", requestTrailing, "trailing bytes"},
        {"response status unknown", withStatus(6, 0), "unknown status"},
        {"response message flag 2", withStatus(0, 2), "message flag other than 0 or 1"},
        {"response flag without message", withStatus(0, 1), "truncated"},
        {"hello reply status unknown", {2, 6}, "unknown status"},
        {"hello truncated", {1, 1, 0, 5, 0, 0, 0, 'a'}, "truncated string"},
    };
    for (const auto& row : table) {
        std::string error;
        EXPECT_FALSE(DecodeFrame(row.bytes, error)) << row.name;
        EXPECT_EQ(error, row.reason) << row.name;
    }
}

TEST(ValueSetCodec, EncoderRefusesWhatTheDecoderWouldReject) {
    CodecLimits limits;
    limits.maxDepth = 2;
    limits.maxStringUnits = 4;
    limits.maxEntries = 2;
    limits.maxFrameBytes = 64;
    ValueSet deep;
    deep.Insert(u"a", ValueSet());
    ValueSet deeper;
    deeper.Insert(u"a", deep);
    ValueSet deepest;
    deepest.Insert(u"a", deeper);
    // deeper holds two sets below it, at maxDepth 2, while deepest holds three.
    EXPECT_TRUE(EncodeValueSet(deeper, limits));
    EXPECT_FALSE(EncodeValueSet(deepest, limits));

    ValueSet longString;
    longString.Insert(u"a", PropertyValue::CreateString(u"12345"));
    // Five units exceed maxStringUnits 4, and below, three entries exceed maxEntries 2.
    EXPECT_FALSE(EncodeValueSet(longString, limits));

    ValueSet many;
    for (char16_t c : std::u16string(u"abc")) {
        many.Insert(std::u16string(1, c), Value());
    }
    EXPECT_FALSE(EncodeValueSet(many, limits));

    ValueSet big;
    big.Insert(u"a", PropertyValue::CreateString(u"1234"));
    big.Insert(u"b", ValueSet());
    Frame f;
    f.message = big;
    // The message alone takes 34 bytes: count 4, key "a" 6, tag 1, string length 4 and four units
    // 8, then key "b" 6, tag 1 and an empty set's count 4. So the frame fits in 64 but not in 20.
    EXPECT_TRUE(EncodeFrame(f, limits));
    limits.maxFrameBytes = 20;
    EXPECT_FALSE(EncodeFrame(f, limits));
}

// The fuzzer's seeds stay valid messages, so it starts from the real forms.
TEST(ValueSetCodec, TheFuzzSeedsDecode) {
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(APPSERVICE_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string frameError, setError;
        // Each seed must decode either as a frame or as a bare value set; both errors are printed
        // when neither works.
        EXPECT_TRUE(DecodeFrame(bytes, frameError) || DecodeValueSet(bytes, setError))
            << entry.path() << ": " << frameError << " / " << setError;
        ++seeds;
    }
    // Requiring at least five seeds keeps an empty corpus folder from passing silently.
    EXPECT_GE(seeds, 5);
}

}  // namespace
}  // namespace mossfeather::platform
