// SPDX-License-Identifier: MIT
#include "tests/mount/mount_support.h"

#include "cli/mount_table.h"
#include "tests/support/test_support.h"
#include "text/message_table.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

namespace zivu::test {

bool zivuMountedAt(const QByteArray& folder)
{
    return !cli::zivuMountDevice(folder).isEmpty();
}

QString fuseMissingReason()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("FUSE is not available: /dev/fuse cannot be opened (%1); install fuse3")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

namespace {

QByteArray realFolder(const QString& dir)
{
    char resolved[PATH_MAX];
    return realpath(QFile::encodeName(dir).constData(), resolved) ? QByteArray(resolved) : QFile::encodeName(dir);
}

// The start of a message's text, before its first argument.
QByteArray textBefore(const char* key)
{
    return MessageTable::builtIn().MessageText(QString::fromLatin1(key)).section(QStringLiteral("%1"), 0, 0).toUtf8();
}

} // namespace

ForegroundMount::ForegroundMount(const QString& image, const QString& dir, const QStringList& extra)
    : process_(std::make_unique<QProcess>()), folder_(realFolder(dir))
{
    skip_ = fuseMissingReason();
    if (!skip_.isEmpty())
        return;
    errFile_ = dir + QStringLiteral(".stderr");
    process_->setStandardErrorFile(errFile_);
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start(binaryPath(QStringLiteral("zivu")),
                    QStringList{QStringLiteral("mount"), image, dir, QStringLiteral("-f")} + extra);
    if (!process_->waitForStarted(10000))
        return;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000) {
        if (zivuMountedAt(folder_)) {
            ready_ = true;
            return;
        }
        if (process_->waitForFinished(50)) {
            exit_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -2;
            const QByteArray err = errors();
            // The kernel or the device said no: this machine cannot mount, the code is not at fault.
            if (err.contains(textBefore("Str661")) || err.contains(textBefore("Str662")))
                skip_ = QStringLiteral("FUSE mounts are refused here: ") + QString::fromUtf8(err).trimmed();
            return;
        }
    }
}

QByteArray ForegroundMount::errors() const
{
    return errFile_.isEmpty() ? QByteArray() : readAll(errFile_);
}

bool ForegroundMount::waitEnded(int ms)
{
    if (process_->state() == QProcess::NotRunning)
        return true;
    if (!process_->waitForFinished(ms))
        return false;
    exit_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -2;
    return true;
}

bool ForegroundMount::unmount()
{
    const ProcessResult r = runZivu({QStringLiteral("umount"), QString::fromLocal8Bit(folder_)}, 30000);
    return r.exitCode == 0 && !zivuMountedAt(folder_) && waitEnded(10000) && exit_ == 0;
}

ForegroundMount::~ForegroundMount()
{
    if (zivuMountedAt(folder_))
        umount2(folder_.constData(), MNT_DETACH);
    if (process_->state() != QProcess::NotRunning && !process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    if (!errFile_.isEmpty())
        QFile::remove(errFile_);
}

} // namespace zivu::test
