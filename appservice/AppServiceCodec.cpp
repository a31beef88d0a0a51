/*
 * Encodes and decodes AppService frames and the nested value sets they carry, as little-endian
 * bytes. Writer appends tags, lengths and values to a growing buffer and answers false once a
 * string, an entry count, the depth or the total size passes CodecLimits. Reader walks a span with
 * a position, checks the remaining length before every read and records the first failure reason
 * in the caller's error string. A value set is a 32-bit count followed by key and tagged item
 * pairs, with each nested set one level deeper. Decoding succeeds only when the whole input is
 * consumed.
 */
#include "appservice/AppServiceCodec.h"

#include <utility>

namespace mossfeather::platform {

namespace {

// Statuses are carried as bytes; these are the highest each enum defines.
constexpr std::uint8_t kMaxConnectionStatus = 5;
constexpr std::uint8_t kMaxResponseStatus = 5;

class Writer {
public:
    explicit Writer(const CodecLimits& limits) : limits_(limits) {}

    void U8(std::uint8_t v) { out_.push_back(v); }
    void U16(std::uint16_t v) { Little(v, 2); }
    void U32(std::uint32_t v) { Little(v, 4); }
    void U64(std::uint64_t v) { Little(v, 8); }

    bool String(std::u16string_view s) {
        // The limit is checked before anything is appended; Fits then bounds the whole buffer,
        // which already holds the earlier fields.
        if (s.size() > limits_.maxStringUnits) {
            return false;
        }
        // The length counts UTF-16 units, not bytes: u"ab" is written as 02 00 00 00 then 61 00 62
        // 00.
        U32(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) {
            U16(static_cast<std::uint16_t>(c));
        }
        return Fits();
    }

    bool Bytes(std::string_view s) {
        if (s.size() > limits_.maxStringUnits) {
            return false;
        }
        U32(static_cast<std::uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
        return Fits();
    }

    bool Set(const ValueSet& set, std::size_t depth) {
        // depth is 0 for the outer set and rises by one for each nested set, so a maxDepth of 0
        // allows only a flat set.
        if (depth > limits_.maxDepth || set.Size() > limits_.maxEntries) {
            return false;
        }
        U32(static_cast<std::uint32_t>(set.Size()));
        for (const auto& [key, value] : set) {
            if (!String(key) || !Item(value, depth)) {
                return false;
            }
        }
        return Fits();
    }

    bool Fits() const { return out_.size() <= limits_.maxFrameBytes; }
    std::vector<std::uint8_t> Take() { return std::move(out_); }

private:
    bool Item(const Value& value, std::size_t depth) {
        // The tag byte is the ValueType's numeric value, the same value Reader::Item switches on.
        U8(static_cast<std::uint8_t>(value.Type()));
        switch (value.Type()) {
            case ValueType::Null:
                return true;
            case ValueType::String:
                return String(*value.TryString());
            case ValueType::Int32:
                // Written as its two's-complement bits, so -1 becomes FF FF FF FF and is restored
                // by the cast back to int32 when read.
                U32(static_cast<std::uint32_t>(*value.TryInt32()));
                return true;
            case ValueType::UInt32:
                U32(*value.TryUInt32());
                return true;
            case ValueType::UInt64:
                U64(*value.TryUInt64());
                return true;
            case ValueType::UInt8:
                U8(*value.TryUInt8());
                return true;
            case ValueType::Boolean:
                U8(*value.TryBoolean() ? 1 : 0);
                return true;
            case ValueType::ValueSet:
                return Set(*value.TryValueSet(), depth + 1);
        }
        // Reached only for a type the switch does not list; the tag is already written, but the
        // whole encoding fails.
        return false;
    }

    void Little(std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            // Byte i takes bits 8i to 8i+7, lowest first, so 0x1234 as U16 is written as 34 12.
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }

    const CodecLimits& limits_;
    std::vector<std::uint8_t> out_;
};

class Reader {
public:
    Reader(std::span<const std::uint8_t> in, const CodecLimits& limits, std::string& error)
        : in_(in), limits_(limits), error_(error) {}

    bool U8(std::uint8_t& v) { return Read(v); }
    bool U16(std::uint16_t& v) { return Read(v); }
    bool U32(std::uint32_t& v) { return Read(v); }
    bool U64(std::uint64_t& v) { return Little(v, 8); }

    bool String(std::u16string& s) {
        std::uint32_t units = 0;
        if (!U32(units)) {
            return false;
        }
        if (units > limits_.maxStringUnits) {
            return Fail("string longer than the limit");
        }
        // Each unit takes two bytes. Dividing the remaining bytes avoids overflowing units * 2;
        // with 5 bytes left, at most 2 units fit.
        if (Left() / 2 < units) {
            return Fail("truncated string");
        }
        s.resize(units);
        for (auto& c : s) {
            std::uint16_t unit = 0;
            // The length check above guarantees these reads succeed, so their results are not
            // tested.
            U16(unit);
            c = static_cast<char16_t>(unit);
        }
        return true;
    }

    bool Bytes(std::string& s) {
        std::uint32_t size = 0;
        if (!U32(size)) {
            return false;
        }
        if (size > limits_.maxStringUnits) {
            return Fail("string longer than the limit");
        }
        if (Left() < size) {
            return Fail("truncated string");
        }
        s.assign(reinterpret_cast<const char*>(in_.data() + pos_), size);
        pos_ += size;
        return true;
    }

    bool Set(ValueSet& set, std::size_t depth) {
        if (depth > limits_.maxDepth) {
            return Fail("nesting deeper than the limit");
        }
        std::uint32_t count = 0;
        if (!U32(count)) {
            return false;
        }
        // Each entry takes at least a key length and a tag.
        if (count > limits_.maxEntries) {
            return Fail("more entries than the limit");
        }
        // With 12 bytes left, 12 / 5 = 2 entries at most can be present, so a count of 3 is
        // refused before the loop runs.
        if (Left() / 5 < count) {
            return Fail("truncated value set");
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::u16string key;
            Value value;
            if (!String(key) || !Item(value, depth)) {
                return false;
            }
            // A repeated key fails the whole decode rather than replacing the earlier value.
            if (set.HasKey(key)) {
                return Fail("duplicate key");
            }
            set.Insert(std::move(key), std::move(value));
        }
        return true;
    }

    bool Status(std::uint8_t& status, std::uint8_t max) {
        if (!U8(status)) {
            return false;
        }
        // The byte is consumed either way; with max 5, a byte of 6 fails with "unknown status".
        return status <= max || Fail("unknown status");
    }

    // True only when every byte has been consumed; extra bytes record a reason and give false.
    bool AtEnd() { return Left() == 0 || Fail("trailing bytes"); }
    bool Fail(const char* why) {
        // Only the first reason is kept, so the caller sees where decoding first failed, not a
        // later outer message.
        if (error_.empty()) {
            error_ = why;
        }
        return false;
    }

private:
    std::size_t Left() const { return in_.size() - pos_; }

    template <class T>
    bool Read(T& v) {
        std::uint64_t x = 0;
        if (!Little(x, sizeof(T))) {
            return false;
        }
        v = static_cast<T>(x);
        return true;
    }

    bool Little(std::uint64_t& v, int bytes) {
        // Because each numeric read checks this first, pos_ never moves past the end of the span.
        if (Left() < static_cast<std::size_t>(bytes)) {
            return Fail("truncated");
        }
        v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
        }
        pos_ += bytes;
        return true;
    }

    bool Item(Value& value, std::size_t depth) {
        std::uint8_t tag = 0;
        if (!U8(tag)) {
            return false;
        }
        // The byte is cast to ValueType without a range check; values outside the listed cases
        // reach the final failure.
        switch (static_cast<ValueType>(tag)) {
            case ValueType::Null:
                value = Value();
                return true;
            case ValueType::String: {
                std::u16string s;
                if (!String(s)) {
                    return false;
                }
                value = PropertyValue::CreateString(std::move(s));
                return true;
            }
            case ValueType::Int32: {
                std::uint32_t v = 0;
                if (!U32(v)) {
                    return false;
                }
                value = PropertyValue::CreateInt32(static_cast<std::int32_t>(v));
                return true;
            }
            case ValueType::UInt32: {
                std::uint32_t v = 0;
                if (!U32(v)) {
                    return false;
                }
                value = PropertyValue::CreateUInt32(v);
                return true;
            }
            case ValueType::UInt64: {
                std::uint64_t v = 0;
                if (!U64(v)) {
                    return false;
                }
                value = PropertyValue::CreateUInt64(v);
                return true;
            }
            case ValueType::UInt8: {
                std::uint8_t v = 0;
                if (!U8(v)) {
                    return false;
                }
                value = PropertyValue::CreateUInt8(v);
                return true;
            }
            case ValueType::Boolean: {
                std::uint8_t v = 0;
                if (!U8(v)) {
                    return false;
                }
                // Only 0 and 1 are accepted, so every boolean has exactly one encoded form.
                if (v > 1) {
                    return Fail("boolean byte other than 0 or 1");
                }
                value = PropertyValue::CreateBoolean(v == 1);
                return true;
            }
            case ValueType::ValueSet: {
                ValueSet nested;
                if (!Set(nested, depth + 1)) {
                    return false;
                }
                value = Value(std::move(nested));
                return true;
            }
        }
        return Fail("unknown value tag");
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    // Both are references: the limits and the error string must outlive the reader, as they do in
    // DecodeValueSet and DecodeFrame.
    const CodecLimits& limits_;
    std::string& error_;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> EncodeValueSet(const ValueSet& set,
                                                        const CodecLimits& limits) {
    Writer w(limits);
    if (!w.Set(set, 0)) {
        return std::nullopt;
    }
    return w.Take();
}

std::optional<ValueSet> DecodeValueSet(std::span<const std::uint8_t> bytes, std::string& error,
                                       const CodecLimits& limits) {
    // Clearing first lets Reader's first-failure rule record a reason from this call only.
    error.clear();
    // An oversize input is refused before any parsing starts.
    if (bytes.size() > limits.maxFrameBytes) {
        error = "frame larger than the limit";
        return std::nullopt;
    }
    Reader r(bytes, limits, error);
    ValueSet set;
    if (!r.Set(set, 0) || !r.AtEnd()) {
        return std::nullopt;
    }
    return set;
}

std::optional<std::vector<std::uint8_t>> EncodeFrame(const Frame& frame,
                                                     const CodecLimits& limits) {
    Writer w(limits);
    w.U8(static_cast<std::uint8_t>(frame.kind));
    bool ok = true;
    switch (frame.kind) {
        case FrameKind::Hello:
            w.U16(frame.version);
            ok = w.Bytes(frame.serviceName) && w.Bytes(frame.familyName);
            break;
        case FrameKind::HelloReply:
            w.U8(frame.status);
            break;
        case FrameKind::Request:
            w.U64(frame.id);
            // A request without a message is sent as an empty set with count zero, so a decoded
            // request always has a message.
            ok = w.Set(frame.message ? *frame.message : ValueSet(), 0);
            break;
        case FrameKind::Response:
            w.U64(frame.id);
            w.U8(frame.status);
            // The flag tells the decoder whether a set follows; a response without a message ends
            // right after this byte.
            w.U8(frame.message ? 1 : 0);
            if (frame.message) {
                ok = w.Set(*frame.message, 0);
            }
            break;
    }
    // Fits also covers the fixed fields, since the U8, U16 and U64 calls above never check the
    // limit themselves.
    if (!ok || !w.Fits()) {
        return std::nullopt;
    }
    return w.Take();
}

std::optional<Frame> DecodeFrame(std::span<const std::uint8_t> body, std::string& error,
                                 const CodecLimits& limits) {
    error.clear();
    if (body.size() > limits.maxFrameBytes) {
        error = "frame larger than the limit";
        return std::nullopt;
    }
    Reader r(body, limits, error);
    Frame frame;
    std::uint8_t kind = 0;
    if (!r.U8(kind)) {
        return std::nullopt;
    }
    bool ok = false;
    switch (static_cast<FrameKind>(kind)) {
        case FrameKind::Hello: {
            frame.kind = FrameKind::Hello;
            ok = r.U16(frame.version) && r.Bytes(frame.serviceName) && r.Bytes(frame.familyName);
            break;
        }
        case FrameKind::HelloReply:
            frame.kind = FrameKind::HelloReply;
            ok = r.Status(frame.status, kMaxConnectionStatus);
            break;
        case FrameKind::Request:
            frame.kind = FrameKind::Request;
            // The message is created first so that Set can fill it in place; on failure the whole
            // frame is discarded.
            frame.message.emplace();
            ok = r.U64(frame.id) && r.Set(*frame.message, 0);
            break;
        case FrameKind::Response: {
            frame.kind = FrameKind::Response;
            std::uint8_t has = 0;
            ok = r.U64(frame.id) && r.Status(frame.status, kMaxResponseStatus) && r.U8(has);
            if (ok && has > 1) {
                ok = r.Fail("message flag other than 0 or 1");
            }
            if (ok && has == 1) {
                frame.message.emplace();
                ok = r.Set(*frame.message, 0);
            }
            break;
        }
        // Kinds other than the four known ones fail here, before any further field is read.
        default:
            r.Fail("unknown frame kind");
            return std::nullopt;
    }
    // Trailing bytes after a complete frame fail the decode just as a truncated frame does.
    if (!ok || !r.AtEnd()) {
        return std::nullopt;
    }
    return frame;
}

}  // namespace mossfeather::platform
