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
