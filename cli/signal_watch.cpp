// SPDX-License-Identifier: MIT
#include "cli/signal_watch.h"

#include "cli/cli_common.h"
#include "extract/extraction_run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zivu::cli {

namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end: the one thing a signal handler may reach. Set once and never
// closed, since a handler can run at any moment until the process ends.
std::atomic<int> gSignalPipe{-1};
int gReadEnd = -1;
// The first signal the handler saw, at once: the watch thread may not have read the pipe
// yet when a failure the signal caused reaches the command.
std::atomic<int> gFirstSignal{0};

extern "C" void onSignal(int signo)
{
    const int saved = errno;
    int none = 0;
    gFirstSignal.compare_exchange_strong(none, signo);
    const unsigned char b = static_cast<unsigned char>(signo);
    const int fd = gSignalPipe.load();
    if (fd >= 0)
        (void)!::write(fd, &b, 1); // a full pipe drops it: the run is cancelled already
    errno = saved;
}

} // namespace

SignalWatch::SignalWatch()
{
    if (gReadEnd < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot watch for signals: no pipe");
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        gReadEnd = fds[0];
        gSignalPipe.store(fds[1]);
    }
    thread_ = std::thread([this] { watch(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signo : kWatched)
        ::sigaction(signo, &sa, nullptr);
}

SignalWatch::~SignalWatch()
{
    const unsigned char stop = 0;
    // The write end is non-blocking; a pipe full of signal bytes is read by the thread
    // until the stop byte fits.
    for (int i = 0; i < 1000; ++i) {
        if (::write(gSignalPipe.load(), &stop, 1) == 1)
            break;
        ::usleep(1000);
    }
    thread_.join();
}

void SignalWatch::watch()
{
    for (;;) {
        unsigned char b = 0;
        const ssize_t n = ::read(gReadEnd, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || b == 0)
            return;
        int none = 0;
        first_.compare_exchange_strong(none, b);
        std::lock_guard lock(mutex_);
        if (run_)
            run_->cancel();
        if (cancel_)
            cancel_();
        // After cancel(): a run that sees the stop sees the cancel too, and unwinds.
        stopping_.store(true);
    }
}

void SignalWatch::attach(ExtractionRun* run)
{
    std::lock_guard lock(mutex_);
    run_ = run;
    if (run_ && first_.load() != 0) {
        run_->cancel();
        stopping_.store(true);
    }
}

void SignalWatch::attach(std::function<void()> cancel)
{
    std::lock_guard lock(mutex_);
    cancel_ = std::move(cancel);
    if (cancel_ && first_.load() != 0) {
        cancel_();
        stopping_.store(true);
    }
}

int SignalWatch::signal() const
{
    const int seen = first_.load();
    return seen != 0 ? seen : gFirstSignal.load();
}

int SignalWatch::received()
{
    return gFirstSignal.load();
}

QString SignalWatch::signalName() const
{
    switch (signal()) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    }
    return QStringLiteral("signal %1").arg(signal());
}

int stoppedBySignal(const QString& command, const SignalWatch& watch)
{
    printErr(QStringLiteral("zivu %1: interrupted (%2); nothing was written").arg(command, watch.signalName()));
    return watch.exitCode();
}

} // namespace zivu::cli
