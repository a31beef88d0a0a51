#pragma once

#include <cstdint>
#include <functional>

namespace mossfeather {

// The transport to one keyboard: whole frames out, the raw byte stream in.
class KeyboardConnection {
public:
    // Consumer of the inbound byte stream; the connection never owns it.
    class Receiver {
    public:
        virtual void OnBytes(const uint8_t* data, uint32_t length) = 0;
        // The connection gave up its link (a frame was cut short): nothing more is written
        // or read. Called at most once, from any thread, under the same rules as OnBytes.
        virtual void OnLinkLost() {}

    protected:
        ~Receiver() = default;
    };

    virtual ~KeyboardConnection() = default;
    // Copies the bytes before it returns; done runs once, later, on a worker thread, with
    // true only when every byte was stored to the port. A frame is written whole or not at
    // all: one cut short closes the link and tells the receiver (OnLinkLost).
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
