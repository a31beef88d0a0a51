/*
 * Serves texts from a map given at construction and an empty string for any other key. Every key
 * asked for is logged in order, duplicates included, under a mutex.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ResourceStrings.h"

namespace mossfeather::platform::testing {

// Texts a test gives, by key ("" for others); records every key asked for.
class RecordingResourceStrings final : public ResourceStrings {
public:
    RecordingResourceStrings() = default;
    // std::less<> lets find take the string_view key without building a string.
    explicit RecordingResourceStrings(std::map<std::string, std::string, std::less<>> texts)
        : texts_(std::move(texts)) {}

    std::string GetString(std::string_view key) override {
        std::lock_guard lock(mutex_);
        // Logged before the lookup, so keys with no text are recorded too.
        asked_.emplace_back(key);
        const auto it = texts_.find(key);
        return it == texts_.end() ? std::string() : it->second;
    }
    std::vector<std::string> Asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> texts_;
    std::vector<std::string> asked_;
};

}  // namespace mossfeather::platform::testing
