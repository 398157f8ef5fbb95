// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>
#include <atomic>
#include <mutex>
#include <thread>

namespace zivu {
class ExtractionRun;
}

namespace zivu::cli {

// SIGINT, SIGTERM and SIGHUP end a run cleanly instead of killing the process: the handler
// only writes the signal's number to a pipe, and a thread of this object cancels the
// attached run on every one (a second signal cuts what the first one's ending still
// waits for). The handlers stay for the rest of the process: a late signal must not kill
// it while it removes its work folder. One object per process.
class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // The run signals cancel from now on (nullptr: none); one that came before is cancelled at once.
    void attach(ExtractionRun* run);

    // The same for work that is not a run: cancel is called (from the watch's thread) on every
    // signal; an empty one detaches.
    void attach(std::function<void()> cancel);

    // The first signal that came, 0 while none.
    int signal() const;
    // The first signal any watch of this process caught, 0 while none.
    static int received();
    // True once a signal has cancelled (or will cancel at attach) the run.
    bool stopping() const { return stopping_.load(); }
    int exitCode() const { return 128 + signal(); }
    QString signalName() const;

private:
    void watch();

    std::atomic<int> first_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    ExtractionRun* run_ = nullptr;
    std::function<void()> cancel_;
    std::thread thread_;
};

// For a write the watch stopped: says so on stderr, and gives the exit code.
int stoppedBySignal(const QString& command, const SignalWatch& watch);

} // namespace zivu::cli
