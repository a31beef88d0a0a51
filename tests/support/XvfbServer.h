#pragma once

#include <sys/types.h>

#include <string>

namespace mossfeather::testing {

// An Xvfb server of this test on a display number it picks itself (-displayfd), started
// with a bounded wait. Started() is false when Xvfb is not installed (Reason says so);
// a server that is installed but does not come up fails the test instead.
class XvfbServer {
public:
    // screen: "WIDTHxHEIGHTxDEPTH".
    explicit XvfbServer(const std::string& screen = "320x240x24");
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool Started() const { return pid_ > 0; }
    const std::string& Reason() const { return reason_; }
    // ":N"
    const std::string& Display() const { return display_; }
    // Ends the server now (a lost X connection).
    void Stop();
    // Ends the server at once with its display's number left taken, so no other test's
    // server can start on the number and answer in its place; the number is let go with
    // this object.
    void StopKeepingDisplay();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string reason_;
    std::string keptSocket_;
    int keptNumber_ = -1;
};

}  // namespace mossfeather::testing
