#pragma once

#include <string>

namespace kbemu {

// The master side of a pseudo-terminal, with its slave side in raw mode so that bytes
// pass unchanged both ways. The slave path is what a program opens as a serial port.
class PseudoTerminal {
public:
    // Throws std::system_error when no pseudo-terminal can be had.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int MasterFd() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

    // Closes the master: the slave side sees a hang-up. Idempotent.
    void Close();
    bool IsOpen() const { return master_ >= 0; }

private:
    int master_ = -1;
    std::string slavePath_;
};

}  // namespace kbemu
