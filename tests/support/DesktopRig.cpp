/*
 * Builds a private desktop for tests and ends everything it started. The constructor checks that
 * the needed programs are installed, then starts Xvfb and a private session bus, points this
 * process's DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR at them, and can also start
 * openbox and the accessibility bus. Each program it starts gets a child token in
 * MOSSFEATHER_DESKTOP_RIG under the rig's token and is recorded in started_, tokens_ and seen_.
 * Ending a program walks its /proc child tree and scans /proc environments for its token, sends
 * SIGTERM, and sends SIGKILL after five seconds. The destructor ends programs in reverse start
 * order, sweeps anything still carrying the rig's token, stops Xvfb, and restores the environment
 * and subreaper setting.
 */
#include "tests/support/DesktopRig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/CapturedRun.h"
#include "tests/support/ProcessTree.h"
#include "tests/support/WaitUntil.h"

namespace mossfeather::testing {

namespace {

constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kSystemPython = "/usr/bin/python3";
constexpr const char* kDconf = "/usr/libexec/dconf-service";

// Walks the /proc child tree depth first. The insert().second check stops a pid that is already in
// the set from being walked again, so repeated calls on the same set add only new processes.
void Descendants(pid_t root, std::set<pid_t>& into) {
    for (const auto& child : ChildrenOf(root)) {
        if (into.insert(child.pid).second) {
            Descendants(child.pid, into);
        }
    }
}

// Tokens nest by prefix. With rig token "1234.0/" and child token "1234.0/3.", the prefix
// "1234.0/" matches every process of the rig. The trailing "." keeps "1234.0/3." from also
// matching child 31's "1234.0/31.".
constexpr const char* kTokenVariable = "MOSSFEATHER_DESKTOP_RIG";

// The processes whose environment holds kTokenVariable with a value starting with prefix.
// Programs inherit it from the rig, even those that fork away or are started by a bus.
std::set<pid_t> CarryingToken(const std::string& prefix) {
    std::set<pid_t> found;
    // Environment entries read "NAME=value", so a starts_with test on "MOSSFEATHER_DESKTOP_RIG="
    // plus the prefix does the prefix match.
    const std::string wanted = std::string(kTokenVariable) + "=" + prefix;
    // The error_code overload does not throw: if /proc cannot be listed, the loop body never runs
    // and the set comes back empty.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        // Only all-digit names are process directories; this skips entries such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // environ holds NUL-separated entries. If the file cannot be read, for example because the
        // process has exited or belongs to another user, the stream fails and the process is
        // skipped.
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable.starts_with(wanted)) {
                found.insert(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

// Gone: reaped, or a zombie whose parent is not us (its parent reaps it).
bool Gone(pid_t pid) {
    // This reaps our own exited children here, including orphans adopted because this process is a
    // subreaper. For any other pid, waitpid fails and the answer comes from Reaped.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        return true;
    }
    return Reaped(pid);
}

// Asks org.a11y.Bus on the session bus for the accessibility bus's address.
std::string AccessibilityBusAddress(const std::string& sessionBus) {
    // Any sdbus::Error, such as no owner for org.a11y.Bus, a failed connection or the two-second
    // timeout, becomes an empty string, which callers read as "no bus yet".
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(sessionBus);
        auto proxy = sdbus::createProxy(*connection, "org.a11y.Bus", "/org/a11y/bus");
        std::string address;
        proxy->callMethod("GetAddress")
            .onInterface("org.a11y.Bus")
            .withTimeout(std::chrono::seconds(2))
            .storeResultsTo(address);
        return address;
    } catch (const sdbus::Error&) {
        return {};
    }
}

}  // namespace

DesktopRig::DesktopRig() : DesktopRig(Options{}) {}

DesktopRig::DesktopRig(Options options) : options_(options) {
    std::vector<std::string> needed = {"Xvfb", "dbus-daemon"};
    if (options_.windowManager) {
        needed.push_back("openbox");
    }
    // When the first missing program is found, this returns before anything is started or any
    // variable is changed. token_ then stays empty, which the destructor checks.
    for (const auto& program : needed) {
        if (FindProgram(program).empty()) {
            missing_ = program;
            return;
        }
    }
    if (options_.accessibilityBus && ::access(kLauncher, X_OK) != 0) {
        missing_ = kLauncher;
        return;
    }
    static std::atomic<int> rigs{0};
    // The static counter gives each rig in one process its own token: in process 1234 the first is
    // "1234.0/" and the next "1234.1/". The "/" keeps "1234.1/" from matching "1234.10/".
    token_ = std::to_string(::getpid()) + "." + std::to_string(rigs++) + "/";
    // The old subreaper setting is kept so the destructor can restore it. As subreaper, this
    // process inherits the orphans of anything it starts, so they can be reaped by pid.
    subreaperBefore_ = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaperBefore_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::filesystem::create_directories(folder_.Path() / "runtime");
    // Owner-only permissions, as the XDG base directory rules require for XDG_RUNTIME_DIR.
    std::filesystem::permissions(folder_.Path() / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(folder_.Path() / "home");

    xvfb_ = std::make_unique<XvfbServer>("1280x1024x24");
    if (!xvfb_->Started()) {
        // At this point Xvfb is known to be installed, so a start failure is an error rather than
        // a skip.
        throw std::runtime_error("Xvfb did not start");
    }
    // The bus starts dconf for programs that change settings: the accessibility bus
    // launcher keeps toolkit-accessibility there, which Chromium reads when it starts.
    PrivateBus::Options busOptions;
    // dconf is offered as a bus service only when it can be executed.
    if (::access(kDconf, X_OK) == 0) {
        busOptions.services.push_back({"ca.desrt.dconf", {kDconf}});
    }
    busOptions.environment = {{"HOME", (folder_.Path() / "home").string()},
                              {"XDG_CONFIG_HOME", (folder_.Path() / "home" / ".config").string()},
                              {"XDG_RUNTIME_DIR", (folder_.Path() / "runtime").string()},
                              {kTokenVariable, token_ + "bus."}};
    bus_ = std::make_unique<PrivateBus>(busOptions);
    // Every variable Environment() names is saved before any is changed, with nullopt for unset
    // ones, so the destructor can unset those again.
    for (const auto& [name, value] : Environment()) {
        const char* before = std::getenv(name.c_str());
        savedEnvironment_.emplace_back(name,
                                       before ? std::optional<std::string>(before) : std::nullopt);
    }
    // Only these three go into this process. HOME and the other XDG folders reach child processes
    // only through Environment().
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        for (const auto& [key, value] : Environment()) {
            if (key == name) {
                ::setenv(name, value.c_str(), 1);
            }
        }
    }
    // Nothing may find a bus left from elsewhere.
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS")) {
        // This is saved after the others, and the destructor restores pairs in saved order.
        savedEnvironment_.emplace_back("AT_SPI_BUS_ADDRESS", std::string(address));
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }
    if (options_.windowManager) {
        // Spawned like any program, so openbox is in started_ and the destructor ends it.
        windowManager_ = Spawn({FindProgram("openbox"), "--sm-disable"});
        // openbox owns the window manager selection once it runs; _NET_SUPPORTING_WM_CHECK
        // on the root shows it.
        const bool managed = WaitUntil(
            [&] {
                // Each poll runs xprop with a five-second limit. Its output contains "window id"
                // only once the root property is set.
                const auto run =
                    RunCaptured({FindProgram("xprop"), "-root", "_NET_SUPPORTING_WM_CHECK"},
                                Environment(), std::chrono::seconds(5));
                return run.out.find("window id") != std::string::npos;
            },
            std::chrono::seconds(20));
        // A non-fatal failure: construction goes on and the test is marked failed.
        if (!managed) {
            ADD_FAILURE() << "openbox did not take the display";
        }
    }
    if (options_.accessibilityBus) {
        StartAccessibilityBus();
    }
}

DesktopRig::~DesktopRig() {
    // Reverse start order ends applications before the accessibility launcher, and the launcher
    // before openbox.
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
        EndTree(*it);
    }
    started_.clear();
    bus_.reset();
    if (!token_.empty()) {
        // Runs after the bus is reset, so services the bus started and processes that left every
        // tree are still swept by the rig's prefix.
        EndAll(-1, token_);  // whatever forked away, or the bus started
    }
    // Xvfb is stopped only after all of its clients have been ended.
    xvfb_.reset();
    for (const auto& [name, value] : savedEnvironment_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // An empty token_ means the constructor returned early and never changed the subreaper
    // setting.
    if (token_.empty()) {
        return;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, subreaperBefore_);
}

// This dereferences xvfb_ and bus_, so it is valid only when Missing() is empty.
std::vector<std::pair<std::string, std::string>> DesktopRig::Environment() const {
    return {{"DISPLAY", xvfb_->Display()},
            {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
            {"XDG_RUNTIME_DIR", (folder_.Path() / "runtime").string()},
            {"HOME", (folder_.Path() / "home").string()},
            {"XDG_CONFIG_HOME", (folder_.Path() / "home" / ".config").string()},
            {"XDG_CACHE_HOME", (folder_.Path() / "home" / ".cache").string()},
            {"NO_AT_BRIDGE", "0"}};
}

pid_t DesktopRig::Spawn(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> argTexts = argv;
    const std::vector<char*> args = SpawnPointers(argTexts);
    // The counter is shared with StartQtWindow, so child tokens are unique across both. With rig
    // token "1234.0/" and spawned_ at 2, this gives "1234.0/2.".
    const std::string token = token_ + std::to_string(spawned_++) + ".";
    auto variables = Environment();
    variables.insert(variables.end(), extra.begin(), extra.end());
    variables.emplace_back(kTokenVariable, token);
    std::vector<std::string> env = EnvironmentWith(variables);
    const std::vector<char*> envp = SpawnPointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Children read stdin from /dev/null and not from the test's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so args[0] must be a path, as FindProgram and the fixed
    // constants give. On failure it returns the error number.
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // started_ drives the destructor's order, tokens_ lets EndTree scan for the token, and seen_
    // feeds Seen().
    started_.push_back(pid);
    tokens_[pid] = token;
    seen_.insert(pid);
    return pid;
}

std::string DesktopRig::AccessibilityBus() const {
    return AccessibilityBusAddress(bus_->Address());
}

pid_t DesktopRig::StartAccessibilityBus() {
    launcher_ = Spawn({kLauncher, "--launch-immediately"});
    const bool answered =
        WaitUntil([&] { return !AccessibilityBusAddress(bus_->Address()).empty(); },
                  std::chrono::seconds(20));
    if (!answered) {
        ADD_FAILURE() << "the accessibility bus did not come up";
    }
    // This runs after the bus answered, so the bus daemon the launcher started is in seen_ as
    // well.
    Descendants(launcher_, seen_);
    return launcher_;
}

void DesktopRig::StopAccessibilityBus() {
    if (launcher_ > 0) {
        End(launcher_);
        // Set to -1 so a second stop does nothing.
        launcher_ = -1;
    }
}

pid_t DesktopRig::StartChromium(const std::string& url, const std::vector<std::string>& moreTabs) {
    const std::string program = FindProgram("chromium");
    if (program.empty()) {
        throw std::runtime_error("chromium is not installed");
    }
    // The profile folder is named after the number of running programs; with two started this is
    // "chromium-2".
    const auto profile = folder_.Path() / ("chromium-" + std::to_string(started_.size()));
    std::vector<std::string> argv = {program,
                                     "--user-data-dir=" + profile.string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-breakpad",
                                     "--disable-crash-reporter",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--password-store=basic",
                                     "--window-size=1000,800",
                                     "--new-window",
                                     url};
    argv.insert(argv.end(), moreTabs.begin(), moreTabs.end());
    if (::geteuid() == 0) {
        // Inserted right after the program path, ahead of the other flags.
        argv.insert(argv.begin() + 1, "--no-sandbox");  // Chromium refuses root otherwise
    }
    return Spawn(argv);
}

pid_t DesktopRig::StartFirefox(const std::string& url, const std::vector<std::string>& moreTabs) {
    const std::string program = FindProgram("firefox-esr");
    if (program.empty()) {
        throw std::runtime_error("firefox-esr is not installed");
    }
    const auto profile = folder_.Path() / ("firefox-" + std::to_string(started_.size()));
    std::filesystem::create_directories(profile);
    // Preferences that keep a new profile quiet: no welcome or default-browser pages, no
    // updates, reports, studies or remote settings, nothing fetched on its own.
    static constexpr const char* kPreferences[][2] = {
        {"browser.shell.checkDefaultBrowser", "false"},
        {"browser.startup.homepage_override.mstone", "\"ignore\""},
        {"startup.homepage_welcome_url", "\"\""},
        {"startup.homepage_welcome_url.additional", "\"\""},
        {"browser.aboutwelcome.enabled", "false"},
        {"browser.startup.page", "0"},
        {"browser.newtabpage.enabled", "false"},
        {"browser.sessionstore.resume_from_crash", "false"},
        {"browser.tabs.warnOnClose", "false"},
        {"browser.warnOnQuit", "false"},
        {"browser.translations.enabled", "false"},
        {"datareporting.policy.dataSubmissionEnabled", "false"},
        {"datareporting.healthreport.uploadEnabled", "false"},
        {"toolkit.telemetry.enabled", "false"},
        {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
        {"app.update.auto", "false"},
        {"app.normandy.enabled", "false"},
        {"extensions.update.enabled", "false"},
        {"extensions.getAddons.cache.enabled", "false"},
        {"browser.safebrowsing.malware.enabled", "false"},
        {"browser.safebrowsing.phishing.enabled", "false"},
        {"browser.safebrowsing.downloads.enabled", "false"},
        {"browser.safebrowsing.update.enabled", "false"},
        {"network.captive-portal-service.enabled", "false"},
        {"network.connectivity-service.enabled", "false"},
        {"network.dns.disablePrefetch", "true"},
        {"network.prefetch-next", "false"},
        {"services.settings.server", "\"\""},
        {"browser.region.network.url", "\"\""},
        {"browser.search.geoip.url", "\"\""},
        {"geo.provider.network.url", "\"\""},
    };
    {
        // The inner scope closes the file so user.js is complete before Firefox starts. Values are
        // already JavaScript literals, for example user_pref("browser.startup.page", 0);.
        std::ofstream prefs(profile / "user.js");
        for (const auto& [name, value] : kPreferences) {
            prefs << "user_pref(\"" << name << "\", " << value << ");\n";
        }
    }
    std::vector<std::string> argv = {
        program,   "--no-remote", "--new-instance", "--profile", profile.string(),
        "--width", "1000",        "--height",       "800",       url};
    argv.insert(argv.end(), moreTabs.begin(), moreTabs.end());
    return Spawn(argv, {{"MOZ_CRASHREPORTER_DISABLE", "1"}});
}

PipedChild& DesktopRig::StartQtWindow(const std::string& title) {
    if (::access(kSystemPython, X_OK) != 0) {
        throw std::runtime_error("python3 is not installed");
    }
    // Uses the same token scheme and bookkeeping as Spawn, but PipedChild starts the process so
    // the test can talk to it through pipes.
    const std::string token = token_ + std::to_string(spawned_++) + ".";
    auto variables = Environment();
    variables.emplace_back(kTokenVariable, token);
    auto child = std::make_unique<PipedChild>(
        std::vector<std::string>{kSystemPython, (Fixtures() / "qt_window.py").string(), title},
        variables);
    started_.push_back(child->Pid());
    tokens_[child->Pid()] = token;
    seen_.insert(child->Pid());
    // Waits up to 30 seconds. On failure the handle is still kept, so End can still close it.
    if (!child->ReadUntil("ready", std::chrono::seconds(30))) {
        ADD_FAILURE() << "the Qt window program did not show its window";
    }
    qtWindows_.push_back(std::move(child));
    // The reference stays valid until End or the destructor ends this pid, because the vector
    // holds unique_ptrs.
    return *qtWindows_.back();
}

void DesktopRig::End(pid_t pid) {
    EndTree(pid);
    // Removing the pid from started_ keeps the destructor from ending it a second time.
    std::erase(started_, pid);
}

void DesktopRig::EndTree(pid_t root) {
    const auto tokenOf = tokens_.find(root);
    // A pid that the rig did not start has no token, so only its /proc tree is ended.
    const std::string token = tokenOf == tokens_.end() ? std::string() : tokenOf->second;
    EndAll(root, token);
    if (tokenOf != tokens_.end()) {
        tokens_.erase(tokenOf);
    }
}

void DesktopRig::EndAll(pid_t root, const std::string& token) {
    std::set<pid_t> tree;
    // A root of -1 makes this a sweep by token alone, as the destructor uses it.
    if (root > 0) {
        tree.insert(root);
        Descendants(root, tree);
    }
    if (!token.empty()) {
        const auto carrying = CarryingToken(token);
        tree.insert(carrying.begin(), carrying.end());
    }
    seen_.insert(tree.begin(), tree.end());
    // A Qt window program ends when its input closes; its handle reaps it.
    for (auto& window : qtWindows_) {
        // Resetting the handle ends the Qt program. SIGCONT first lets a stopped one run to its
        // end. Its root is dropped from tree so it is not signalled, while its descendants stay in
        // tree.
        if (window && window->Pid() == root) {
            window->Signal(SIGCONT);
            window.reset();
            tree.erase(root);
        }
    }
    std::erase(qtWindows_, nullptr);
    for (pid_t pid : tree) {
        ::kill(pid, SIGCONT);  // a stopped program cannot act on SIGTERM
        ::kill(pid, SIGTERM);
    }
    // Each poll looks again for new descendants and for newly started carriers of the token, sends
    // them SIGTERM, and drops every pid that Gone reports.
    const auto allGone = [&] {
        // Orphans of the tree come to us (subreaper): reap them by pid as well.
        std::set<pid_t> more = token.empty() ? std::set<pid_t>() : CarryingToken(token);
        for (pid_t pid : tree) {
            Descendants(pid, more);
        }
        for (pid_t pid : more) {
            if (tree.insert(pid).second) {
                seen_.insert(pid);
                ::kill(pid, SIGTERM);
            }
        }
        for (auto it = tree.begin(); it != tree.end();) {
            it = Gone(*it) ? tree.erase(it) : std::next(it);
        }
        return tree.empty();
    };
    // Whatever survives five seconds gets SIGKILL, then another five seconds to go.
    if (!WaitUntil(allGone, std::chrono::seconds(5))) {
        for (pid_t pid : tree) {
            ::kill(pid, SIGKILL);
        }
        if (!WaitUntil(allGone, std::chrono::seconds(5))) {
            ADD_FAILURE() << "processes of the desktop rig did not end";
        }
    }
}

std::set<pid_t> DesktopRig::ProcessesCarrying(const std::string& token) {
    return CarryingToken(token);
}

std::filesystem::path DesktopRig::Fixtures() {
    // This path is fixed when the code is built, through the MOSSFEATHER_DESKTOP_FIXTURES macro.
    return MOSSFEATHER_DESKTOP_FIXTURES;
}

std::string DesktopRig::PageUrl(const std::string& page, const std::string& query) {
    return "file://" + (Fixtures() / page).string() + (query.empty() ? "" : "?" + query);
}

}  // namespace mossfeather::testing
