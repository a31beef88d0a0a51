// The UI application host: serves the user interface's page on loopback, offers it the
// native modules, starts the bridge (again on a later launch once it has ended) and accepts
// its AppService connection. --debug (or MOSSFEATHER_DEBUG=1) writes its traces and the
// bridge's to standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/PageServer.h"
#include "app/PageWindow.h"
#include "app/ReactHost.h"
#include "app/SingleInstance.h"
#include "appservice/AppServiceSocket.h"
#include "platform/Debug.h"
#include "platform/Launcher.h"
#include "platform/PackagePaths.h"
#include "platform/ProcessRunner.h"
#include "platform/ProgramLauncher.h"
#include "platform/Settings.h"
#include "platform/StartupTask.h"
#include "platform/ThreadPool.h"

namespace fs = std::filesystem;
using namespace mossfeather;

namespace {

#ifndef MOSSFEATHER_DEFAULT_BUNDLE_DIR
#define MOSSFEATHER_DEFAULT_BUNDLE_DIR ""
#endif
#ifndef MOSSFEATHER_DATADIR
#define MOSSFEATHER_DATADIR "share"
#endif

using platform::ExecutableFolder;

// A program of the package: the one the variable names, else beside this one, else in its
// build folder, else from PATH.
fs::path PackageProgram(const char* variable, const char* name, const char* buildFolder) {
    const std::string set = settings::EnvOr(variable, "");
    return set.empty() ? platform::PackageProgram(ExecutableFolder(), name, buildFolder)
                       : fs::path(set);
}

// The page: installed beside the program (<prefix>/share/mossfeather/bundle for
// <prefix>/bin/mossfeather), else the build tree's.
std::string InstalledBundle() {
    const fs::path installed =
        (ExecutableFolder() / ".." / MOSSFEATHER_DATADIR / "mossfeather" / "bundle")
            .lexically_normal();
    std::error_code error;
    if (fs::is_regular_file(installed / "index.html", error)) {
        return installed.string();
    }
    return MOSSFEATHER_DEFAULT_BUNDLE_DIR;
}

// The package's startup tasks: only "DaemonLauncher", which starts the daemon at sign-in.
class AutostartTasks final : public platform::StartupTasks {
public:
    std::shared_ptr<platform::StartupTask> Get(const std::string& taskId) override {
        if (taskId != "DaemonLauncher") {
            throw std::runtime_error("The startup task " + taskId + " is not declared");
        }
        return std::make_shared<platform::XdgAutostartTask>(
            "mossfeather-" + taskId,
            PackageProgram("MOSSFEATHER_DAEMON_PATH", "MossfeatherDaemon", "daemon"),
            platform::UserAutostartFolder(), platform::SystemAutostartFolders());
    }
};

// Ends the wait of main: the bridge's "exit", SIGINT or SIGTERM.
class ExitSignal {
public:
    void Raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// The bridge this host started: only its process may open the AppService connection.
class BridgeChild {
public:
    ~BridgeChild() { CloseProcess(); }
    void Starting() {
        std::lock_guard lock(mutex_);
        pid_ = 0;
        starting_ = true;
    }
    void Started(pid_t pid) {
        {
            std::lock_guard lock(mutex_);
            pid_ = pid;
            starting_ = false;
            // Not reaped yet, so the descriptor names this process even once its id is
            // free again.
            CloseProcess();
            process_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        }
        changed_.notify_all();
    }
    void Ended() {
        {
            std::lock_guard lock(mutex_);
            pid_ = 0;
            starting_ = false;
            CloseProcess();
        }
        changed_.notify_all();
    }
    // Whether pid is the running bridge; waits a moment for a bridge being started to have
    // its id known, so that its own early connection is not refused.
    bool IsBridge(pid_t pid) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !starting_; });
        return pid_ != 0 && pid == pid_;
    }
    // A bridge ends once its connection has closed. One that has not ended within grace
    // (stopped, hung) gets SIGTERM, and SIGKILL a moment later: the host waits for its
    // end, and must end itself.
    void EndWithin(std::chrono::milliseconds grace) {
        int process = -1;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !starting_; });
            if (process_ >= 0) {
                process = ::fcntl(process_, F_DUPFD_CLOEXEC, 0);
            }
        }
        if (process < 0) {
            return;
        }
        const auto ended = [process](std::chrono::milliseconds within) {
            pollfd exit{process, POLLIN, 0};
            return ::poll(&exit, 1, static_cast<int>(within.count())) > 0;
        };
        for (const int signal : {SIGTERM, SIGKILL}) {
            if (ended(grace)) {
                break;
            }
            platform::NoticePrintf(platform::NoticeLevel::Warning,
                                   "mossfeather: the bridge has not ended: %s sent",
                                   sigabbrev_np(signal));
            ::syscall(SYS_pidfd_send_signal, process, signal, nullptr, 0);
            grace = std::chrono::milliseconds(2000);
        }
        ::close(process);
    }

private:
    void CloseProcess() {
        if (process_ >= 0) {
            ::close(process_);
            process_ = -1;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = 0;
    int process_ = -1;  // a pidfd of the running bridge
    bool starting_ = false;
};

// How a program ended, in words that follow its name.
std::string HowItEnded(const std::string& program, const platform::ProcessResult& result) {
    switch (result.outcome) {
        case platform::ProcessResult::Outcome::NotStarted:
            if (result.startError == EACCES && ::access(program.c_str(), F_OK) == 0 &&
                ::access(program.c_str(), X_OK) != 0) {
                return program + " cannot be started: it is not executable";
            }
            return program + " cannot be started: " + std::strerror(result.startError);
        case platform::ProcessResult::Outcome::Signalled:
            return program + " was ended by signal " + std::to_string(result.signal) + " (" +
                   strsignal(result.signal) + ")";
        case platform::ProcessResult::Outcome::Exited:
            break;
    }
    return program + " ended with exit code " + std::to_string(result.exitCode);
}

}  // namespace

int main(int argc, char** argv) {
    if (!platform::ReadDebugOption("mossfeather", argc, argv)) {
        return 2;
    }
    // SIGINT and SIGTERM are taken by sigtimedwait below; every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The page channel holds a descriptor per connection: allow as many as the system lets.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const fs::path runtime = settings::RuntimeDirectory();
    SingleInstance instance(runtime / "mossfeather.instance");
    std::string error;
    switch (instance.Claim(error)) {
        case SingleInstance::Outcome::Notified:
            return 0;
        case SingleInstance::Outcome::Failed:
            platform::NoticePrintf(platform::NoticeLevel::Error, "mossfeather: %s", error.c_str());
            return 1;
        case SingleInstance::Outcome::First:
            break;
    }

    std::string bundle = settings::BundleDirectory();
    if (bundle.empty()) {
        bundle = InstalledBundle();
    }

    ExitSignal exitSignal;
    platform::SpawnProcessRunner runner;
    platform::ThreadPool pool(2);
    platform::XdgLauncher browser(runner, pool);
    // Outlives the launcher, whose threads report the bridge's start and end to it until
    // the launcher joins them.
    BridgeChild bridgeChild;
    platform::ProgramLauncher programs(runner);
    AutostartTasks startupTasks;

    std::unique_ptr<PageServer> server;
    std::unique_ptr<ReactHost> host;

    App::Options options;
    options.startBridge =
        [&programs, &bridgeChild,
         bridge = PackageProgram("MOSSFEATHER_BRIDGE_PATH", "mossfeatherFT", "bridge").string()](
            std::function<void(const std::string&)> ended) {
            bridgeChild.Starting();
            // The bridge traces too when this host was started with --debug.
            std::vector<std::string> argv{bridge};
            if (platform::DebugEnabled()) {
                argv.push_back("--debug");
            }
            programs.StartProgram(
                std::move(argv),
                [ended = std::move(ended), &bridgeChild,
                 bridge](const platform::ProcessResult& result) {
                    bridgeChild.Ended();
                    // The launcher notices the failure; the page is told through ended.
                    ended(HowItEnded(bridge, result));
                },
                [&bridgeChild](pid_t pid) { bridgeChild.Started(pid); });
        };
    options.scheduler = &pool;
    options.startupTasks = &startupTasks;
    options.exit = [&exitSignal] { exitSignal.Raise(); };
    // A launch with a page open and connected brings its browser window forward; a new tab
    // opens only where no page is connected or its window cannot be fronted.
    const auto pageDesktop = MakeX11PageDesktop();
    PageWindow pageWindow(
        *pageDesktop, [&server](const std::string& marker) { server->MarkPageTitles(marker); },
        std::chrono::milliseconds(2000));
    std::atomic<bool> toldUnavailable{false};
    options.showWindow = [&server, &browser, &pageWindow, &toldUnavailable] {
        std::printf("mossfeather: page at %s\n", server->PageAddress().c_str());
        std::fflush(stdout);
        if (!settings::PageOpensBrowser()) {
            return;
        }
        if (server->ConnectedPages() > 0) {
            switch (pageWindow.Front()) {
                case PageWindow::Outcome::Fronted:
                    std::printf("mossfeather: the open page's window is brought forward\n");
                    std::fflush(stdout);
                    return;
                case PageWindow::Outcome::NotFound:
                    platform::Notice(platform::NoticeLevel::Notice,
                                     "mossfeather: no window shows the open page (a tab behind "
                                     "another?): the page opens in a new tab");
                    break;
                case PageWindow::Outcome::Unavailable:
                    if (!toldUnavailable.exchange(true)) {
                        platform::NoticePrintf(
                            platform::NoticeLevel::Notice,
                            "mossfeather: the open page's window cannot be brought forward (%s): "
                            "each launch opens the page in a new tab",
                            pageWindow.Unavailable().c_str());
                    }
                    break;
            }
        }
        browser.OpenPath(server->PageAddress());
    };
    auto app = std::make_unique<App>(std::move(options));

    PageServer::Handlers handlers;
    handlers.call = [&host](const std::string& module, const std::string& method, JSValueArray args,
                            ReactPromise promise) {
        host->Call(module, method, std::move(args), std::move(promise));
    };
    handlers.keyDown = [&app](std::int64_t keyCode) {
        if (MainPage* page = app->Page()) {
            page->OnKeyDown(keyCode);
        }
    };
    handlers.modules = [&host] { return host->Modules(); };
    server = std::make_unique<PageServer>(bundle, std::move(handlers));
    host = std::make_unique<ReactHost>(
        [&server](const std::string& emitter, const std::string& name, const JSValueArray& args) {
            server->Emit(emitter, name, args);
        });
    app->CreatePackages(*host);

    platform::AppServiceListener::Options listenerOptions;
    listenerOptions.socketPath = settings::AppServiceSocketPath();
    listenerOptions.serviceName = settings::AppServiceName();
    listenerOptions.familyName = settings::PackageFamilyName();
    listenerOptions.acceptPeer = [&bridgeChild](pid_t pid) { return bridgeChild.IsBridge(pid); };
    platform::AppServiceListener listener(
        listenerOptions, [&app](std::shared_ptr<platform::AppServiceConnection> connection) {
            app->OnBackgroundActivated(std::move(connection));
        });
    if (!listener.Start(error)) {
        platform::NoticePrintf(platform::NoticeLevel::Error, "mossfeather: AppService: %s",
                               error.c_str());
        return 1;
    }
    if (!server->Start(settings::PagePort())) {
        platform::Notice(platform::NoticeLevel::Error,
                         "mossfeather: the page's port cannot be bound");
        return 1;
    }
    host->Start();
    app->OnLaunched("");
    instance.Listen([&app] { app->OnLaunched(""); });

    const timespec tick{0, 200 * 1000 * 1000};
    while (!exitSignal.WaitFor(std::chrono::milliseconds(0))) {
        if (sigtimedwait(&signals, nullptr, &tick) > 0) {
            break;
        }
    }

    // Shut down in order: no new launches, connections or page requests; the modules go;
    // the connection closes, which ends the bridge; then its process is reaped.
    instance.Stop();
    listener.Stop();
    server->Stop();
    host->Stop();
    std::optional<App::Connection> connection;
    {
        std::lock_guard lock(app->ConnectionMutex);
        connection = app->ServiceConnection;
    }
    app.reset();
    if (connection) {
        (*connection)->Close();
    }
    bridgeChild.EndWithin(std::chrono::milliseconds(3000));
    return 0;
}
