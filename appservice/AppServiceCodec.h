#pragma once

// The binary form of AppService messages. Everything is little-endian.
//
//   value     := tag:u8 payload        (tag: ValueType)
//     Null     -
//     String   units:u32 unit:u16 * units   (UTF-16 code units, taken as they are)
//     Int32 i32 | UInt32 u32 | UInt64 u64 | UInt8 u8 | Boolean u8 (0 or 1)
//     ValueSet valueset
//   valueset  := count:u32 (key:string value) * count     (keys unique)
//
// A frame on the stream is length:u32 followed by that many bytes of body:
//   body      := kind:u8 ...
//     Hello      version:u16 serviceName:bytes familyName:bytes   (bytes: size:u32 UTF-8)
//     HelloReply status:u8 (AppServiceConnectionStatus)
//     Request    id:u64 message:valueset
//     Response   id:u64 status:u8 (AppServiceResponseStatus) hasMessage:u8 [message:valueset]
//
// The decoder takes its input from the peer: it bounds sizes, depth and counts, and
// rejects anything malformed with a reason instead of guessing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "appservice/ValueSet.h"

namespace mossfeather::platform {

struct CodecLimits {
    std::size_t maxFrameBytes = 16u << 20;  // body bytes of one frame
    std::size_t maxDepth = 32;              // nested ValueSets below the message
    std::size_t maxStringUnits = 1u << 20;  // per string or key
    std::size_t maxEntries = 1u << 16;      // per ValueSet
};

enum class FrameKind : std::uint8_t { Hello = 1, HelloReply = 2, Request = 3, Response = 4 };

inline constexpr std::uint16_t kAppServiceProtocolVersion = 1;

struct Frame {
    FrameKind kind = FrameKind::Request;
    std::uint16_t version = kAppServiceProtocolVersion;  // Hello
    std::string serviceName;                             // Hello (UTF-8)
    std::string familyName;                              // Hello (UTF-8)
    std::uint8_t status = 0;                             // HelloReply, Response
    std::uint64_t id = 0;                                // Request, Response
    std::optional<ValueSet> message;                     // Request (always), Response

    friend bool operator==(const Frame&, const Frame&) = default;
};

// Null when the set breaks the limits (too deep, too large, a string or count too long).
std::optional<std::vector<std::uint8_t>> EncodeValueSet(const ValueSet& set,
                                                        const CodecLimits& limits = {});
std::optional<ValueSet> DecodeValueSet(std::span<const std::uint8_t> bytes, std::string& error,
                                       const CodecLimits& limits = {});

// The body of a frame (without its length prefix).
std::optional<std::vector<std::uint8_t>> EncodeFrame(const Frame& frame,
                                                     const CodecLimits& limits = {});
std::optional<Frame> DecodeFrame(std::span<const std::uint8_t> body, std::string& error,
                                 const CodecLimits& limits = {});

}  // namespace mossfeather::platform
