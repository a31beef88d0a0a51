// The floor under a cold start: the smallest sdbus-c++ client and service. Run with no
// argument it calls Ping on its bus name once (the bus starts the service through its
// .service file) and exits 0 when the answer came. Run with --serve it owns the name,
// answers one Ping and exits.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char kBusName[] = "MossfeatherBench.Bare";
constexpr char kPath[] = "/";
constexpr char kInterface[] = "MossfeatherBench.Bare";

int Serve() {
    auto connection = sdbus::createSessionBusConnection(kBusName);
    auto object = sdbus::createObject(*connection, kPath);
    object->registerMethod("Ping").onInterface(kInterface).implementedAs([&] {
        connection->leaveEventLoop();  // after this answer leaves
        return std::string("pong");
    });
    object->finishRegistration();
    connection->enterEventLoop();
    return 0;
}

int Call() {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kBusName, kPath);
    std::string answer;
    proxy->callMethod("Ping").onInterface(kInterface).storeResultsTo(answer);
    return answer == "pong" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return argc > 1 && std::strcmp(argv[1], "--serve") == 0 ? Serve() : Call();
    } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "bare service: %s: %s\n", e.getName().c_str(), e.getMessage().c_str());
        return 1;
    }
}
