#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kbemu/PseudoTerminal.h"

namespace kbemu {

// Command codes the daemon sends and event types the keyboard answers with.
enum CommandCode : uint8_t {
    kGetVersion = 0,
    kGetConfig = 1,
    kConnect = 2,
    kReset = 3,
    kSetLed = 4,
    kSwitchLayer = 5,
    kHeartBeat = 6,
};
enum EventType : uint8_t {
    kVersionEvent = 0,
    kConfigEvent = 1,
    kKeyDownEvent = 2,
    kLayerSwitchedEvent = 3,
    kLayerComboEvent = 4,
};

// "GetVersion", ..., "HeartBeat", or "Unknown".
const char* CommandName(uint8_t code);

struct ReceivedCommand {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
    std::chrono::steady_clock::time_point time;
};

// How the emulator answers one command code.
enum class AnswerFault {
    None,
    Silence,      // no answer
    WrongLength,  // the answer's payload gets one extra zero byte (length field agrees)
    UnknownType,  // the answer goes out with event type 0xEE
    HangUp,       // hang up instead of answering
};

// The keyboard's side of the serial protocol on the master side of a pseudo-terminal.
// A reader thread records every command and answers it; the other methods are thread-safe.
// While no program has the slave side open the reader waits and retries.
class Emulator {
public:
    // Throws std::system_error when no pseudo-terminal can be had.
    Emulator(std::vector<uint8_t> configRecord, uint32_t version = 1);
    // Throws LayoutError for a layout that gives no record.
    Emulator(const nlohmann::json& layout, uint32_t version = 1);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // What a program opens as the keyboard's serial port.
    const std::string& SlavePath() const { return slavePath_; }

    void SetVersion(uint32_t version);
    // The GetConfig answer; its current-layer byte follows the emulator's current layer.
    void SetConfigRecord(std::vector<uint8_t> record);
    uint8_t CurrentLayer() const;

    // Faults, applied to every later answer to `code` until changed.
    void SetAnswerFault(uint8_t code, AnswerFault fault);
    // Every later write goes out in pieces of `pieceSize` bytes, `gap` apart (0: whole).
    void SetWritePieces(size_t pieceSize, std::chrono::milliseconds gap);

    // Events on request. Each returns false once the emulator has hung up or the write failed.
    bool SendKeyDown(uint8_t layer, uint8_t column, uint8_t row);
    bool SendLayerSwitched(uint8_t layer);  // also makes it the current layer
    bool SendLayerCombo(std::span<const uint8_t> payload = {});
    bool SendFrame(uint8_t type, std::span<const uint8_t> payload);
    // A frame whose length field is `declaredLength` whatever the payload holds.
    bool SendFrameWithLength(uint8_t type, uint16_t declaredLength,
                             std::span<const uint8_t> payload);
    // Several frames (already encoded) in one write.
    bool SendFrames(const std::vector<std::vector<uint8_t>>& frames);
    bool SendRaw(std::span<const uint8_t> bytes);

    // Stops reading commands, as a keyboard whose firmware is busy: what the daemon writes
    // piles up until ResumeReading. The port's closing is still noticed meanwhile, as a
    // USB device sees its host drop the line: what was not read is discarded then and the
    // frame reader starts afresh, so the next opening of the port begins in step.
    void PauseReading();
    void ResumeReading();
    // How often the reader found no program holding the slave side, paused or not; each
    // time, what the port had sent and was not read is void. While the port stays closed
    // it looks again every few milliseconds, and counts again.
    size_t ClosingsSeen() const;

    // Closes the master side; the slave side sees a hang-up. Returns once it is closed.
    void HangUp();
    // Ends the line of the program that has the port open, as the kernel hangs up a USB
    // serial port on a resume that cut its power: that program's reads see the line end.
    // The port stays, and the next program to open it (setting its own line parameters)
    // talks to this keyboard afresh. False once hung up, or when the port cannot be reached.
    bool DropLine();
    bool IsHungUp() const;

    // Called on the reader thread after each command has been recorded, before it is answered.
    void SetCommandListener(std::function<void(const ReceivedCommand&)> listener);

    std::vector<ReceivedCommand> Commands() const;
    // Wait until at least `count` commands are recorded; the timeout is only a safety net.
    bool WaitForCommands(size_t count, std::chrono::milliseconds timeout) const;
    // The first recorded command with this code at index `from` or later.
    std::optional<ReceivedCommand> WaitForCommand(uint8_t code, std::chrono::milliseconds timeout,
                                                  size_t from = 0) const;
    bool WaitForHangUp(std::chrono::milliseconds timeout) const;

private:
    void ReadLoop();
    void OnCommand(uint8_t code, std::vector<uint8_t> payload);
    void Answer(uint8_t code, uint8_t eventType, std::vector<uint8_t> payload);
    bool Write(std::span<const uint8_t> bytes);
    void CloseMaster();  // reader thread only
    void CountClosing();
    void Wake();

    PseudoTerminal pty_;
    const std::string slavePath_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;

    // Guards the fields below.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    uint32_t version_;
    std::vector<uint8_t> record_;
    uint8_t currentLayer_ = 0;
    std::map<uint8_t, AnswerFault> faults_;
    size_t pieceSize_ = 0;
    std::chrono::milliseconds pieceGap_{0};
    bool hangUpRequested_ = false;
    bool paused_ = false;
    size_t closings_ = 0;
    bool hungUp_ = false;
    std::vector<ReceivedCommand> commands_;
    std::function<void(const ReceivedCommand&)> listener_;

    // Guards writing to and closing the master, so that each write stays whole when several
    // threads send and none writes to a closed descriptor. Only the reader thread closes it,
    // so its poll and read need no lock.
    std::mutex writeMutex_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace kbemu
