// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace zivu::test {

// A program started with posix_spawn: its stdin and stdout are pipes of ours, its stderr is
// ours. Not QProcess: ThreadSanitizer reports Qt's process start in the test process, and
// after it reports races under locks that are held, in the tests of the run's threads.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(0); }

    bool start(const QString& program, const QStringList& args);
    bool running() const { return pid_ > 0; }
    bool hasOutput() const { return out_ >= 0; } // false once its stdout ended
    pid_t pid() const { return pid_; }

    // One line of its output without the line end; empty at its end or when none came in time.
    QByteArray readLine(int timeoutMs);
    // Closes its stdin, waits up to graceMs for it to end, else kills it; reaps it either way.
    void stop(int graceMs);

private:
    pid_t pid_ = -1;
    int in_ = -1;  // its stdin
    int out_ = -1; // its stdout
    QByteArray pending_;
};

} // namespace zivu::test
