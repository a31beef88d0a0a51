/*
 * Describes LED animations as polymorphic objects that a SetLed command carries. Each one reports
 * its numeric type and appends its parameter bytes to the command payload. Two templates cover the
 * two payload shapes, one writing no bytes and one writing a single byte. The final classes fix
 * the type for each kind.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mossfeather {

// Type returns these values cast to int, so changing one changes what every animation of that kind
// reports.
enum class LedAnimationType : int {
    Off = 0,
    Steady = 1,
    Blink = 2,
    Like = 3,
    LeaveMeeting = 4,
    Momentary = 5,
    Error = 6,
};

// An LED animation carried by a SetLed command; the keyboard plays it.
class LedAnimation {
public:
    virtual ~LedAnimation() = default;
    virtual int Type() = 0;
    // Appends the animation's parameter bytes to a SetLed payload.
    virtual void WriteParameters(std::vector<uint8_t>& out) = 0;
};

template <LedAnimationType kType>
class LedAnimationPlain : public LedAnimation {
public:
    int Type() override { return static_cast<int>(kType); }
    // Appends no bytes and leaves out unchanged.
    void WriteParameters(std::vector<uint8_t>&) override {}
};

template <LedAnimationType kType>
class LedAnimationWithParameter : public LedAnimation {
public:
    explicit LedAnimationWithParameter(uint8_t parameter) : parameter(parameter) {}
    int Type() override { return static_cast<int>(kType); }
    // Appends exactly one byte; for example a Blink built with 5 leaves out ending in 5.
    void WriteParameters(std::vector<uint8_t>& out) override { out.push_back(parameter); }

    uint8_t parameter;
};

class LedAnimationOff final : public LedAnimationPlain<LedAnimationType::Off> {};
class LedAnimationSteady final : public LedAnimationPlain<LedAnimationType::Steady> {};
class LedAnimationLike final : public LedAnimationPlain<LedAnimationType::Like> {};
class LedAnimationLeaveMeeting final : public LedAnimationPlain<LedAnimationType::LeaveMeeting> {};

class LedAnimationBlink final : public LedAnimationWithParameter<LedAnimationType::Blink> {
public:
    using LedAnimationWithParameter::LedAnimationWithParameter;
};
class LedAnimationMomentary final : public LedAnimationWithParameter<LedAnimationType::Momentary> {
public:
    using LedAnimationWithParameter::LedAnimationWithParameter;
};
class LedAnimationError final : public LedAnimationWithParameter<LedAnimationType::Error> {
public:
    using LedAnimationWithParameter::LedAnimationWithParameter;
};

// Builds a fresh animation per call: every SetLed command owns its own.
using LedAnimationFactory = std::function<std::unique_ptr<LedAnimation>()>;

}  // namespace mossfeather
