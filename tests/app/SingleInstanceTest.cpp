/*
 * Tests a single-instance guard built on a Unix-domain socket at a given path. The first claimant
 * gets First and listens, running a callback on another thread for each later launch; a later
 * claimant connects, notifies it and gets Notified. Claim creates the missing parent folder, a
 * leftover socket with no listener is taken over, and Stop removes the socket file.
 */
#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tests/support/TemporaryFolder.h"

using mossfeather::SingleInstance;
using mossfeather::testing::TemporaryFolder;

namespace {

TEST(SingleInstance, ALaterLaunchAsksTheFirstToOpenItsPageAndLeaves) {
    TemporaryFolder folder;
    const auto path = folder.Path() / "run" / "instance";
    std::string error;
    SingleInstance first(path);
    ASSERT_EQ(first.Claim(error), SingleInstance::Outcome::First) << error;
    std::mutex mutex;
    std::condition_variable opened;
    int opens = 0;
    first.Listen([&] {
        std::lock_guard lock(mutex);
        ++opens;
        opened.notify_all();
    });

    for (int launch = 1; launch <= 2; ++launch) {
        SingleInstance later(path);
        EXPECT_EQ(later.Claim(error), SingleInstance::Outcome::Notified) << error;
        std::unique_lock lock(mutex);
        // Waiting for exactly launch opens shows that each later launch caused one notification;
        // the bound matters only if one is lost.
        EXPECT_TRUE(
            opened.wait_for(lock, std::chrono::seconds(10), [&] { return opens == launch; }));
    }
    first.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, ASocketLeftByADeadHostIsTakenOver) {
    TemporaryFolder folder;
    const auto path = folder.Path() / "run" / "instance";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all);
    // Bound once, never listened on and closed: what a crashed host leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file; closing it without unlinking leaves the file on disk with
    // nothing listening behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    std::string error;
    SingleInstance instance(path);
    // Although the path is taken, the claim still yields First, because no listener answers there.
    EXPECT_EQ(instance.Claim(error), SingleInstance::Outcome::First) << error;
}

}  // namespace
