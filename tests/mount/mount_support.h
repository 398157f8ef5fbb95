// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace zivu::test {

// Whether a zivu mount sits on the folder.
bool zivuMountedAt(const QByteArray& folder);

// Why a FUSE mount cannot work here; empty when it may.
QString fuseMissingReason();

// `zivu mount IMAGE DIR -f [extra...]` for the test's life: ready once the mount is in place; on its
// end unmounted and the process reaped, every wait bounded.
class ForegroundMount {
public:
    ForegroundMount(const QString& image, const QString& dir, const QStringList& extra = {});
    ~ForegroundMount();
    ForegroundMount(const ForegroundMount&) = delete;
    ForegroundMount& operator=(const ForegroundMount&) = delete;

    bool ready() const { return ready_; }
    // When not ready: a reason to skip (FUSE refused here), else empty.
    const QString& skipReason() const { return skip_; }
    // What the mount printed on stderr, and its exit code once it ended (-1 before).
    QByteArray errors() const;
    int exitCode() const { return exit_; }
    QProcess& process() { return *process_; }
    const QByteArray& folder() const { return folder_; }

    // Ends the mount with `zivu umount`; true when it went and the process ended with 0.
    bool unmount();
    // Waits up to ms for the process to end; true when it did.
    bool waitEnded(int ms);

private:
    std::unique_ptr<QProcess> process_;
    QByteArray folder_;
    QString errFile_;
    bool ready_ = false;
    QString skip_;
    int exit_ = -1;
};

} // namespace zivu::test

// Mounts or skips the test with the reason; fails it for any other refusal.
#define ZIVU_MOUNT_OR_SKIP(var, image, dir, ...)                                                                       \
    ::zivu::test::ForegroundMount var((image), (dir) __VA_OPT__(, ) __VA_ARGS__);                                      \
    if (!var.ready() && !var.skipReason().isEmpty())                                                                   \
        GTEST_SKIP() << var.skipReason().toStdString();                                                                \
    ASSERT_TRUE(var.ready()) << var.errors().toStdString()
