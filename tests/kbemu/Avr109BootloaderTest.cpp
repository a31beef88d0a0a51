/*
 * Exercises an emulated AVR109 bootloader served on a pseudo-terminal, in two ways. The fixture
 * tests spawn the real avrdude against the pty's slave path, feed it Intel HEX images written into
 * a per-test temporary directory, and compare the bootloader's flash or EEPROM with an erased
 * memory that has the image copied in. The protocol tests drive the bootloader directly through
 * SlaveClient, a raw-mode descriptor on the slave side, sending command bytes and reading exact
 * answers under a poll deadline. The last test lets the exit callback destroy the bootloader, with
 * a mutex ordering that reset after the construction's assignment.
 */
#include "tools/kbemu/Avr109Bootloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/IntelHexWriter.h"
#include "tests/support/WaitUntil.h"
#include "tools/kbemu/PseudoTerminal.h"

// Declared so that posix_spawn can hand the test's own environment to avrdude.
extern char** environ;

namespace {

using kbemu::Avr109Bootloader;
using kbemu::PseudoTerminal;
using mossfeather::testing::IntelHexWriter;
using mossfeather::testing::WaitUntil;
using namespace std::chrono_literals;

// An absolute path, because posix_spawn (unlike posix_spawnp) does no PATH search.
constexpr char kAvrdude[] = "/usr/bin/avrdude";
// Upper bound for one avrdude run; RunAvrdude kills the child once it is exceeded.
constexpr auto kAvrdudeTimeout = 20s;

// Deterministic filler: the same size and seed always yield the same bytes, so each test can
// rebuild the memory it expects.
std::vector<std::uint8_t> VariedBytes(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // The multiply wraps in 32 bits; for seed 0 the state starts at 1.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23 of each step rather than the low bits, which repeat quickly in a
        // linear congruential sequence.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return bytes;
}

// Models a chip after an erase and one write: every cell is 0xFF except the bytes copied in at
// `at`, which must satisfy at + bytes.size() <= memorySize.
std::vector<std::uint8_t> ErasedWith(std::size_t memorySize, std::size_t at,
                                     const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> memory(memorySize, 0xFF);
    std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(at));
    return memory;
}

// finished is WIFEXITED, so a death by any signal also reads false, and exitCode then stays -1.
struct RunResult {
    bool finished = false;  // false: killed after the timeout
    int exitCode = -1;
    std::string output;
};

// Runs avrdude with an argument vector (no shell), its output captured in a file, and
// kills it if it has not ended within the timeout.
RunResult RunAvrdude(const std::vector<std::string>& arguments,
                     const std::filesystem::path& outputFile) {
    // argv[0] is the program path, followed by the caller's arguments.
    std::vector<std::string> all = {kAvrdude};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The char pointers point into the strings of `all`, which stays alive until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& argument : all) {
        argv.push_back(argument.data());
    }
    // posix_spawn needs a null-terminated argument vector.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // avrdude gets an empty stdin instead of the test's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // stderr is a duplicate of the log descriptor, so both streams land in one file in the order
    // they were written.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno; nonzero means no child exists
    // to wait for.
    const int spawned = posix_spawn(&pid, kAvrdude, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    if (spawned != 0) {
        result.output = "posix_spawn failed";
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + kAvrdudeTimeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the deadline is checked every
    // 5 ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The blocking waitpid reaps the killed child and leaves the kill signal in status, so
            // finished comes out false.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.output = "avrdude did not end in time\n";
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    result.finished = WIFEXITED(status);
    result.exitCode = result.finished ? WEXITSTATUS(status) : -1;
    // The log is appended after any timeout message, so that message comes first in the output.
    std::ifstream file(outputFile);
    result.output.append(std::istreambuf_iterator<char>(file), {});
    return result;
}

// A bootloader on its own pseudo-terminal, counting its exit reports.
struct EmulatedBootloader {
    PseudoTerminal pty;
    std::atomic<int> exits = 0;
    // Members are built in declaration order, so pty and exits exist before the bootloader that
    // takes them and outlive it on destruction.
    Avr109Bootloader bootloader{pty, [this] { ++exits; }};
};

class Avr109BootloaderAvrdude : public ::testing::Test {
protected:
    // mkdtemp fills in XXXXXX in place and creates the directory, giving each test its own files
    // when runs overlap.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "avr109.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes the images, the avrdude log and any fuse read-outs.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path WriteImage(const std::string& name, std::uint32_t start,
                                     const std::vector<std::uint8_t>& bytes) {
        const auto path = dir_ / name;
        // The bytes are written as Intel HEX starting at address start.
        IntelHexWriter::WriteFile(path, bytes, start);
        return path;
    }

    // avrdude as the flashing flows call it, plus any further operations.
    RunResult Flash(const EmulatedBootloader& target, const std::filesystem::path& image,
                    const std::vector<std::string>& extra = {}) {
        // The flash write with its verify, aimed at the pty's slave side.
        std::vector<std::string> arguments = {
            "-p", "atmega32u4",          "-c", "avr109", "-U", "flash:w:" + image.string() + ":i",
            "-P", target.pty.SlavePath()};
        // Extra operations follow the flash write on the same command line.
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Every run in a test uses the same log, truncated on each spawn by O_TRUNC.
        return RunAvrdude(arguments, dir_ / "avrdude.log");
    }

    std::filesystem::path dir_;
};

struct ImageCase {
    const char* name;
    std::uint32_t start;
    std::size_t size;
    // Lets gtest print the case by its name instead of by its raw bytes.
    friend void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }
};

class Avr109BootloaderImages : public Avr109BootloaderAvrdude,
                               public ::testing::WithParamInterface<ImageCase> {};

TEST_P(Avr109BootloaderImages, WritesAndVerifiesImage) {
    const ImageCase& c = GetParam();
    EmulatedBootloader target;
    // The size doubles as the seed after truncation to a byte: 300 becomes 44 (300 mod 256).
    const auto bytes = VariedBytes(c.size, static_cast<std::uint8_t>(c.size));

    const auto run = Flash(target, WriteImage("image.hex", c.start, bytes));

    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Compares the whole flash, so every byte outside the image must still read 0xFF.
    EXPECT_EQ(target.bootloader.Flash(), ErasedWith(Avr109Bootloader::kFlashSize, c.start, bytes));
    // The run must end with exactly one exit report; 5 s is allowed for it after avrdude has
    // returned.
    EXPECT_TRUE(target.bootloader.WaitForExit(5s));
    EXPECT_EQ(target.exits.load(), 1);
    EXPECT_EQ(target.bootloader.UnknownCommands(), 0u) << target.bootloader.CommandLog();
}

// Each avrdude run spends about a second in its own fixed waits, so the cases run as
// separate tests that CTest can run side by side.
INSTANTIATE_TEST_SUITE_P(Cases, Avr109BootloaderImages,
                         ::testing::Values(ImageCase{"StartOfFlash", 0x0000, 300},
                                           ImageCase{"AcrossPagesOffPageStart", 0x01F0, 200},
                                           ImageCase{"OddStartAndLength", 0x0101, 3},
                                           ImageCase{"EndOfFlash",
                                                     Avr109Bootloader::kFlashSize - 100, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Avr109BootloaderAvrdude, FailsVerifyWhenReadBackIsCorrupt) {
    EmulatedBootloader target;
    // Read-back then differs from what was written, so avrdude's verify has to fail and report it.
    target.bootloader.SetCorruptReadBack(true);

    const auto run = Flash(target, WriteImage("image.hex", 0, VariedBytes(300, 1)));

    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("verification mismatch"), std::string::npos) << run.output;
}

// EEPROM writes and fuse and lock reads, which the flashing flows do not use but a
// bootloader must answer.
TEST_F(Avr109BootloaderAvrdude, WritesEepromAndReadsFusesAndLock) {
    EmulatedBootloader target;
    const auto eeprom = VariedBytes(40, 9);
    const auto flashImage = WriteImage("flash.hex", 0, VariedBytes(64, 3));
    // The EEPROM image starts at address 0x10, not at 0.
    const auto eepromImage = WriteImage("eeprom.hex", 0x10, eeprom);
    std::vector<std::string> extra = {"-U", "eeprom:w:" + eepromImage.string() + ":i"};
    for (const char* fuse : {"lfuse", "hfuse", "efuse", "lock"}) {
        extra.push_back("-U");
        // Each fuse and the lock byte is read into its own file in the ":h" format.
        extra.push_back(std::string(fuse) + ":r:" + (dir_ / fuse).string() + ":h");
    }

    const auto run = Flash(target, flashImage, extra);

    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(target.bootloader.Eeprom(), ErasedWith(Avr109Bootloader::kEepromSize, 0x10, eeprom));
    // Returns the first line of a read-out file, which holds a single value.
    const auto read = [&](const char* name) {
        std::ifstream file(dir_ / name);
        std::string text;
        std::getline(file, text);
        return text;
    };
    EXPECT_EQ(read("lfuse"), "0xff");
    EXPECT_EQ(read("hfuse"), "0xd8");
    EXPECT_EQ(read("efuse"), "0xcb");
    EXPECT_EQ(read("lock"), "0xec");
    EXPECT_EQ(target.bootloader.UnknownCommands(), 0u) << target.bootloader.CommandLog();
}

// A client on the slave side, in raw mode, that reads exact answers with a deadline.
class SlaveClient {
public:
    // O_NOCTTY keeps the pty from becoming the controlling terminal; O_CLOEXEC keeps the
    // descriptor out of any exec'd child.
    explicit SlaveClient(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            termios tio{};
            tcgetattr(fd_, &tio);
            // Raw mode with no echo, so bytes such as 0x00, 0x1B and '\r' pass through unchanged.
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~SlaveClient() { Close(); }
    // Safe to call twice: fd_ is set to -1 after the first close, which the destructor relies on.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool IsOpen() const { return fd_ >= 0; }

    void Send(const std::string& bytes) {
        // A fatal assertion here returns only from Send; the test goes on but is marked failed.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The next `count` bytes, or fewer if none came for two seconds.
    std::string Receive(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            pollfd fd = {fd_, POLLIN, 0};
            if (::poll(&fd, 1, 2000) <= 0) {
                break;
            }
            char buffer[256];
            // Reads no more than is still wanted, so bytes of a later answer stay queued for the
            // next call.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            // End of file or an error such as EIO after a hang-up returns what has arrived so far.
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True if nothing arrives within a short while.
    bool Silent() {
        pollfd fd = {fd_, POLLIN, 0};
        // A poll error also reads as not silent.
        return ::poll(&fd, 1, 100) == 0;
    }

private:
    int fd_;
};

// Each value is cast to char, so binary command bytes such as 0x80 or 0x1B can be written as ints.
std::string Bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

TEST(Avr109BootloaderProtocol, AnswersIdentityQueriesAndUnknownCommands) {
    PseudoTerminal pty;
    // No exit callback is given here.
    Avr109Bootloader bootloader(pty);
    SlaveClient client(pty.SlavePath());
    ASSERT_TRUE(client.IsOpen());

    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"S", "AVRBOOT"},
        {"p", "S"},
        {"a", "Y"},
        {"b", Bytes({'Y', 0x00, 0x80})},
        {"t", Bytes({0x44, 0x00})},
        {"T" + Bytes({0x44}), "\r"},
        {"s", Bytes({0x87, 0x95, 0x1E})},
        {"Z", "?"},
        {Bytes({0x1B}) + "p", "S"},  // the sync byte gets no answer of its own
        {"P", "\r"},
    };
    // Each answer is read in full before the next command goes out, so a wrong answer is blamed on
    // its own command.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        client.Send(c.command);
        EXPECT_EQ(client.Receive(c.answer.size()), c.answer);
    }
    // After all cases nothing is left over, which shows the sync byte produced no answer of its
    // own.
    EXPECT_TRUE(client.Silent());
    // Only "Z" counts as unknown.
    EXPECT_EQ(bootloader.UnknownCommands(), 1u);
    // None of these commands ends the session.
    EXPECT_FALSE(bootloader.HasExited());
}

// Commands split over many writes, and several commands in one write, are both understood.
TEST(Avr109BootloaderProtocol, AssemblesCommandsFromPartialReads) {
    PseudoTerminal pty;
    Avr109Bootloader bootloader(pty);
    SlaveClient client(pty.SlavePath());
    ASSERT_TRUE(client.IsOpen());
    const auto data = VariedBytes(128, 5);

    // Word address 0x0041 is byte 0x82; the block is sent a few bytes at a time.
    const std::string write = "A" + Bytes({0x00, 0x41}) + "B" + Bytes({0x00, 0x80}) + "F" +
                              std::string(data.begin(), data.end());
    // The message is 135 bytes sent in 20 writes of up to 7: the first write holds exactly A 00 41
    // B 00 80 F, and the 128 data bytes arrive over the other 19.
    for (std::size_t i = 0; i < write.size(); i += 7) {
        client.Send(write.substr(i, 7));
        std::this_thread::sleep_for(1ms);
    }
    // One '\r' for the address, one for the block write.
    EXPECT_EQ(client.Receive(2), "\r\r");

    client.Send("A" + Bytes({0x00, 0x41}) + "g" + Bytes({0x00, 0x80}) + "F" + "H" +
                Bytes({0x00, 0x00, 0x41}) + "R");
    // "H" resets the address that the block read had advanced, so "R" reads word 0x0041 again,
    // high byte (data[1]) first.
    EXPECT_EQ(client.Receive(1 + 128 + 1 + 2),
              "\r" + std::string(data.begin(), data.end()) + "\r" + Bytes({data[1], data[0]}));
    // Word address 0x41 is byte 0x82 (0x41 × 2).
    EXPECT_EQ(bootloader.Flash(), ErasedWith(Avr109Bootloader::kFlashSize, 0x82, data));
}

// A command cut off by the client closing the port is dropped, not completed by the next
// client's bytes; the bootloader waits for and serves the next opener.
TEST(Avr109BootloaderProtocol, DropsHalfCommandWhenClientLeaves) {
    PseudoTerminal pty;
    Avr109Bootloader bootloader(pty);
    // Hang-ups counted before the first client leaves; the later wait needs a larger number.
    std::size_t hangUps = 0;
    {
        SlaveClient first(pty.SlavePath());
        ASSERT_TRUE(first.IsOpen());
        first.Send("p");
        EXPECT_EQ(first.Receive(1), "S");
        // The first client holds the port: no hang-up is seen until it leaves.
        hangUps = bootloader.HangUpsSeen();
        // "A" needs two address bytes; only one is sent.
        first.Send("A" + Bytes({0x00}));
        std::this_thread::sleep_for(50ms);  // let the half command arrive before the hang-up
    }
    // The bootloader must register the close before the second client opens the port.
    ASSERT_TRUE(WaitUntil([&] { return bootloader.HangUpsSeen() > hangUps; }));

    SlaveClient second(pty.SlavePath());
    ASSERT_TRUE(second.IsOpen());
    second.Send("s");
    // Had the half "A" been kept, "s" would have become its second address byte and the answer
    // would have been '\r'.
    EXPECT_EQ(second.Receive(3), Bytes({0x87, 0x95, 0x1E}));
}

TEST(Avr109BootloaderConcurrency, ReportsExitAndMayBeDestroyedFromTheCallback) {
    PseudoTerminal pty;
    std::mutex mutex;
    std::unique_ptr<Avr109Bootloader> bootloader;
    std::promise<void> destroyed;
    {
        // Holding the lock while the pointer is stored keeps the callback's reset from running
        // before the assignment.
        std::lock_guard lock(mutex);
        bootloader = std::make_unique<Avr109Bootloader>(pty, [&] {
            std::lock_guard lock(mutex);
            // The bootloader is destroyed from inside its own exit callback, which the test
            // requires to work.
            bootloader.reset();
            destroyed.set_value();
        });
    }
    SlaveClient client(pty.SlavePath());
    ASSERT_TRUE(client.IsOpen());

    client.Send("E");
    EXPECT_EQ(client.Receive(1), "\r");
    ASSERT_EQ(destroyed.get_future().wait_for(5s), std::future_status::ready);
    std::lock_guard lock(mutex);
    // The pointer is null only if the callback's reset ran.
    EXPECT_EQ(bootloader, nullptr);
}

}  // namespace
