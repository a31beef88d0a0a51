/*
 * Test peers for the AppService socket: TestAppServiceListener runs a real listener on a socket
 * inside a temporary folder and queues each accepted connection, and NextAccepted hands them out
 * in order. The accept callback and NextAccepted share the Queue through a shared pointer held by
 * both. Ask sends one request and waits a bounded time for the reply.
 */
#include "tests/support/AppServicePeers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace mossfeather::testing {

struct TestAppServiceListener::Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<platform::AppServiceConnection>> connections;
};

// The socket lies in a run subfolder of the temporary folder, so each listener gets its own path.
TestAppServiceListener::TestAppServiceListener(std::string serviceName, std::string familyName,
                                               uid_t allowedUid)
    : socketPath_(folder_.Path() / "run" / "appservice.sock"),
      serviceName_(std::move(serviceName)),
      familyName_(std::move(familyName)),
      accepted_(std::make_shared<Queue>()) {
    platform::AppServiceListener::Options options;
    options.socketPath = socketPath_;
    options.serviceName = serviceName_;
    options.familyName = familyName_;
    options.allowedUid = allowedUid;
    listener_ = std::make_unique<platform::AppServiceListener>(
        options, [queue = accepted_](std::shared_ptr<platform::AppServiceConnection> c) {
            std::lock_guard lock(queue->mutex);
            queue->connections.push_back(std::move(c));
            queue->changed.notify_all();
        });
    std::string error;
    // A listener that fails to start throws with its error text instead of leaving a silent test.
    if (!listener_->Start(error)) {
        throw std::runtime_error("listener: " + error);
    }
}

TestAppServiceListener::~TestAppServiceListener() {
    listener_->Stop();
}

std::shared_ptr<platform::AppServiceConnection> TestAppServiceListener::NextAccepted() {
    std::unique_lock lock(accepted_->mutex);
    // Only a guard against a hang: a bridge that first has the bus start its daemon connects
    // late on a loaded machine.
    if (!accepted_->changed.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return !accepted_->connections.empty(); })) {
        return nullptr;
    }
    // Moves the front connection out before popping it, so connections come back in the order they
    // were accepted.
    auto c = std::move(accepted_->connections.front());
    accepted_->connections.pop_front();
    return c;
}

platform::AppServiceResponse Ask(platform::AppServiceConnection& connection,
                                 const platform::ValueSet& request) {
    auto response = connection.SendMessageAsync(request);
    // ADD_FAILURE records a failure but lets the test go on with a default response.
    if (response.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no response";
        return {};
    }
    return response.get();
}

}  // namespace mossfeather::testing
