#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "tools/kbemu/PseudoTerminal.h"

using mossfeather::platform::OpenSerialPort;
using mossfeather::platform::SerialPort;
using Status = SerialPort::ReadResult::Status;

TEST(SerialPort, OpensRawAt19200Baud8N1WithoutFlowControl) {
    kbemu::PseudoTerminal pty;
    auto port = OpenSerialPort(pty.SlavePath());
    ASSERT_NE(port, nullptr);

    const int fd = ::open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&tio), B19200);
    EXPECT_EQ(::cfgetospeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

TEST(SerialPort, RefusesBusyMissingAndNonTerminalPaths) {
    kbemu::PseudoTerminal pty;
    auto first = OpenSerialPort(pty.SlavePath());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenSerialPort(pty.SlavePath()), nullptr) << "second open while held";
    first.reset();
    EXPECT_NE(OpenSerialPort(pty.SlavePath()), nullptr) << "free again once released";

    EXPECT_EQ(OpenSerialPort("/nonexistent/tty"), nullptr);
    char file[] = "/tmp/serialport-test-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(OpenSerialPort(file), nullptr) << "regular file";
    std::remove(file);
}

TEST(SerialPort, CloseWakesABlockedReadAndHangUpFailsIt) {
    kbemu::PseudoTerminal pty;
    auto port = OpenSerialPort(pty.SlavePath());
    ASSERT_NE(port, nullptr);
    uint8_t buffer[16];
    auto read = std::async(std::launch::async, [&] { return port->Read(buffer, sizeof buffer); });
    port->Close();
    EXPECT_EQ(read.get().status, Status::Closed);
    EXPECT_FALSE(port->WriteAll(buffer, 1));

    auto other = OpenSerialPort(pty.SlavePath());
    ASSERT_EQ(other, nullptr) << "still held until the object goes";
    port.reset();
    other = OpenSerialPort(pty.SlavePath());
    ASSERT_NE(other, nullptr);
    pty.Close();
    const auto result = other->Read(buffer, sizeof buffer);
    EXPECT_EQ(result.status, Status::Failed);
    EXPECT_FALSE(result.error.empty());
}

TEST(SerialPort, AWriteToADeviceThatStopsReadingFailsAtTheStallLimit) {
    kbemu::PseudoTerminal pty;  // nobody reads the master side: the buffer fills up
    auto port = OpenSerialPort(pty.SlavePath(), std::chrono::milliseconds(50));
    ASSERT_NE(port, nullptr);
    const std::vector<std::uint8_t> bytes(1 << 20, 0x55);
    auto written =
        std::async(std::launch::async, [&] { return port->WriteAll(bytes.data(), bytes.size()); });
    // A bounded wait only as a safety net: the write gives up after 50 ms without progress.
    ASSERT_EQ(written.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(written.get());
}

// Opening again after a lost link: only the node the port had is opened. A name that leads
// to another node (a pseudo-terminal's number reused, a symlink pointed elsewhere) is left
// untouched, its line parameters too; a name that leads nowhere is not another device.
TEST(SerialPort, OpensOnlyTheExpectedNode) {
    kbemu::PseudoTerminal keyboard;
    kbemu::PseudoTerminal other;
    mossfeather::platform::DeviceNode node;
    ASSERT_NE(OpenSerialPort(keyboard.SlavePath(), std::chrono::milliseconds(100), nullptr, &node),
              nullptr);
    ASSERT_EQ(mossfeather::platform::IdentifyDeviceNode(keyboard.SlavePath()), node);

    char folder[] = "/tmp/serialport-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string name = std::string(folder) + "/ttyKB0";
    struct Case {
        const char* what;
        std::string target;  // empty: no such name
        bool opens;
        bool otherNode;
    };
    const Case cases[] = {
        {"the same node again", keyboard.SlavePath(), true, false},
        {"another device under the name", other.SlavePath(), false, true},
        {"no node under the name", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(name.c_str());
        if (!c.target.empty()) {
            ASSERT_EQ(::symlink(c.target.c_str(), name.c_str()), 0);
        }
        bool otherNode = !c.otherNode;
        auto port =
            OpenSerialPort(name, std::chrono::milliseconds(100), &node, nullptr, &otherNode);
        EXPECT_EQ(port != nullptr, c.opens);
        EXPECT_EQ(otherNode, c.otherNode);
    }
    std::remove(name.c_str());
    ::rmdir(folder);

    // The other pseudo-terminal kept the line parameters it was made with.
    const int fd = ::open(other.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_NE(::cfgetospeed(&tio), B19200);
}
