#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/core/KeyboardConnection.h"
#include "platform/Executor.h"

namespace mossfeather::platform::testing {

// A keyboard connection in memory. It records every written frame; each write completes
// when the test calls CompleteNext, or at once if an executor is given: its done is then
// posted there with the result set by FailWrites. Push plays bytes from the keyboard.
class FakeConnection final : public KeyboardConnection {
public:
    using Frame = std::vector<uint8_t>;

    explicit FakeConnection(Executor* completeOn = nullptr) : completeOn_(completeOn) {}

    void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override;
    void SetReceiver(Receiver* receiver) override;
    void ClearReceiver(Receiver* receiver) override;

    // Every frame written so far, oldest first.
    std::vector<Frame> Written() const;
    // Writes whose done has not run yet.
    std::size_t Outstanding() const;
    // Runs the oldest outstanding write's done with ok on the calling thread. False if none.
    bool CompleteNext(bool ok = true);
    // Result of writes completed at once from now on.
    void FailWrites(bool fail);
    // Delivers bytes to the receiver as a read loop would: under the receiver lock.
    void Push(const Frame& bytes);
    Receiver* CurrentReceiver() const;
    // Expires when this connection is destroyed.
    std::weak_ptr<void> LifeToken() const { return life_; }

private:
    Executor* const completeOn_;
    mutable std::mutex writeMutex_;
    std::vector<Frame> written_;
    std::deque<std::function<void(bool)>> outstanding_;
    bool fail_ = false;
    // Recursive: the receiver may set or clear itself from inside a delivery.
    mutable std::recursive_mutex receiverMutex_;
    Receiver* receiver_ = nullptr;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// A connection to hand to a keyboard while the test keeps the fake it writes to.
class SharedFakeConnection final : public KeyboardConnection {
public:
    explicit SharedFakeConnection(std::shared_ptr<FakeConnection> fake) : fake_(std::move(fake)) {}
    void Write(const uint8_t* data, uint32_t size, std::function<void(bool)> done) override {
        fake_->Write(data, size, std::move(done));
    }
    void SetReceiver(Receiver* receiver) override { fake_->SetReceiver(receiver); }
    void ClearReceiver(Receiver* receiver) override { fake_->ClearReceiver(receiver); }

private:
    std::shared_ptr<FakeConnection> fake_;
};

}  // namespace mossfeather::platform::testing
