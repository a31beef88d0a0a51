#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kbemu {

class PseudoTerminal;

// An ATmega32U4 bootloader speaking the AVR109 serial protocol on the master side of a
// pseudo-terminal, so that a flashing tool opening the slave side can identify the chip,
// erase, write and read back its flash and EEPROM. Serves from a thread of its own from
// construction until 'E' (leave the bootloader) is received or the object is stopped.
class Avr109Bootloader {
public:
    static constexpr std::size_t kFlashSize = 32 * 1024;
    static constexpr std::size_t kPageSize = 128;
    static constexpr std::size_t kEepromSize = 1024;
    static constexpr std::uint8_t kSignature[3] = {0x1E, 0x95, 0x87};

    // The pseudo-terminal must outlive this object; its master is switched to non-blocking.
    // onExit runs once on the serving thread after the answer to 'E' has been written; it
    // may stop or destroy this object.
    explicit Avr109Bootloader(PseudoTerminal& pty, std::function<void()> onExit = {});
    ~Avr109Bootloader();
    Avr109Bootloader(const Avr109Bootloader&) = delete;
    Avr109Bootloader& operator=(const Avr109Bootloader&) = delete;

    // Ends serving and joins the thread (unless called from onExit). Idempotent.
    void Stop();

    bool HasExited() const;
    // True once 'E' has been received; false when the timeout passed first.
    bool WaitForExit(std::chrono::milliseconds timeout) const;

    // Copies of the memories; erased bytes are 0xFF.
    std::vector<std::uint8_t> Flash() const;
    std::vector<std::uint8_t> Eeprom() const;

    // The command bytes received, in order, and how many of them were answered with '?'.
    std::string CommandLog() const;
    std::size_t UnknownCommands() const;
    // How often the serving thread found no program holding the slave side; each time it
    // drops a half-received command.
    std::size_t HangUpsSeen() const;

    // Fault mode: flash block reads return their first byte with its lowest bit flipped,
    // as a failing flash would on verify.
    void SetCorruptReadBack(bool corrupt);

private:
    void Serve();
    bool WaitReadable();
    bool WaitWritable();
    bool WriteAll(const std::string& bytes);
    // Handles the command at input_[at]; returns the bytes it took, or 0 while
    // the command is still incomplete.
    std::size_t HandleCommand(std::size_t at, std::string& reply, bool& exit);
    std::size_t HandleBlock(std::size_t at, std::string& reply);

    int master_;
    int wake_;
    std::function<void()> onExit_;

    mutable std::mutex mutex_;
    mutable std::condition_variable exitedChanged_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> eeprom_;
    std::uint32_t address_ = 0;  // flash word address, EEPROM byte address
    std::uint8_t lowByte_ = 0xFF;
    std::string log_;
    std::size_t unknown_ = 0;
    bool corruptReadBack_ = false;
    bool exited_ = false;

    std::atomic<std::size_t> hangUps_{0};
    std::vector<std::uint8_t> input_;  // serving thread only
    std::thread thread_;
};

}  // namespace kbemu
