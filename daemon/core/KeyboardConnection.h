#pragma once

#include <cstdint>
#include <functional>

namespace mossfeather {

// Why a connection gave its link up.
enum class LinkLoss {
    // The line itself went (end of file, hang-up, a read error): its device is going or
    // gone, and only its coming back makes it worth opening again.
    HungUp,
    // The keyboard took no byte of a frame for the stall limit, or only part of one: the
    // device is still there, and a fresh link may work.
    WriteFailed,
};

// The transport to one keyboard: whole frames out, the raw byte stream in.
class KeyboardConnection {
public:
    // Consumer of the inbound byte stream; the connection never owns it.
    class Receiver {
    public:
        virtual void OnBytes(const uint8_t* data, uint32_t length) = 0;
        // The connection gave up its link (the line hung up, or a write failed): nothing more
        // is written or read. Called at most once, from any thread, under the same rules as
        // OnBytes.
        virtual void OnLinkLost(LinkLoss) {}

    protected:
        ~Receiver() = default;
    };

    virtual ~KeyboardConnection() = default;
    // Copies the bytes before it returns; done runs once, later, on a worker thread, with
    // true only when every byte was stored to the port. A write that fails, whole or cut
    // short, closes the link and tells the receiver (OnLinkLost).
    virtual void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) = 0;
    // Like Write, but a frame the port takes whole at once (nothing queued ahead) is stored
    // before it returns: the result is then true and done is never called. A connection
    // that cannot tell falls back to Write and returns false.
    virtual bool WriteAtOnce(const uint8_t* data, uint32_t size, std::function<void(bool)> done) {
        Write(data, size, std::move(done));
        return false;
    }
    // Replaces the receiver. Waits for a delivery in progress unless called from it.
    virtual void SetReceiver(Receiver* receiver) = 0;
    // Clears the receiver only if it is receiver. Waits for a delivery in progress unless
    // called from it; afterwards receiver is never called again.
    virtual void ClearReceiver(Receiver* receiver) = 0;
};

}  // namespace mossfeather
