// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "cli/mount_fs.h"
#include "cli/mount_table.h"
#include "image/image_scan.h"
#include "image/name_check.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <QFile>
#include <QProcess>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu::cli {

namespace {

// The folder as the kernel names it: absolute, without links, so a mount table line and
// the unmount see the same path.
QByteArray resolvedFolder(const QString& arg, const MessageTable& messages)
{
    // realpath writes at most PATH_MAX bytes, the ending zero included, so this buffer holds any
    // result it can give.
    char resolved[PATH_MAX];
    if (!realpath(nativeArgument(arg).constData(), resolved))
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str660"),
                          {shownArgument(arg), errnoText(errno)});
    // realpath also succeeds on a plain file, so the type is checked separately; a file given as
    // DIR ends here with the ENOTDIR text.
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str660"),
                          {shownArgument(arg), errnoText(ENOTDIR)});
    return QByteArray(resolved);
}

// The same for a mount point, which is never looked into: a mount whose process died answers
// nothing but ENOTCONN, and must still be unmounted.
QByteArray resolvedMountPoint(const QString& arg, const MessageTable& messages)
{
    // Splits off the last component and resolves only what comes before it. "/mnt/disc/" loses its
    // slash, then splits at index 4 into "/mnt" and "disc"; "/disc" has the parent "/", and a bare
    // "disc" has the parent ".".
    QByteArray native = nativeArgument(arg);
    // The size check keeps "/" itself from being cut down to an empty path.
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : (slash == 0 ? QByteArray("/") : native.left(slash));
    const QByteArray name = slash < 0 ? native : native.mid(slash + 1);
    char resolved[PATH_MAX];
    // "/" leaves an empty name, and "." or ".." stands for another folder, so none of them can be
    // appended to a resolved parent. They are resolved whole instead, as is a path whose parent
    // fails to resolve, which normally ends in that function's Str660 error.
    if (name.isEmpty() || name == "." || name == ".." || !realpath(parent.constData(), resolved))
        return resolvedFolder(arg, messages);
    const QByteArray base(resolved);
    // A root parent already ends in a slash; joining it like the others would give "//disc", which
    // would not match the kernel's "/disc".
    return base == "/" ? "/" + name : base + '/' + name;
}

// Whether a mount of ours sits on the folder.
bool isOurMount(const QByteArray& folder)
{
    return !zivuMountDevice(folder).isEmpty();
}

// Unmounts the zivu mount on folder; lazy detaches it even while files on it are open.
void unmountFolder(const QByteArray& folder, const QString& shown, bool lazy, const MessageTable& messages)
{
    // Root can make the system call itself. UMOUNT_NOFOLLOW matters because resolvedMountPoint
    // leaves the last component unresolved: if that is a symbolic link, the call fails instead of
    // unmounting the link's target.
    if (geteuid() == 0) {
        if (umount2(folder.constData(), UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0)) != 0)
            throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str665"),
                              {shown, errnoText(errno)});
        return;
    }
    // Unprivileged: the setuid helper of fuse3 does it. The path is absolute, never an option.
    QProcess helper;
    // Keeps the helper's error output apart from its standard output, so the failure message below
    // quotes only the former.
    helper.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList helperArgs = {QStringLiteral("-u")};
    if (lazy)
        helperArgs << QStringLiteral("-z");
    helperArgs << QString::fromLocal8Bit(folder);
    helper.start(QStringLiteral("fusermount3"), helperArgs);
    // A helper that cannot be started, for example because it is not installed, is reported as
    // Unsupported, apart from an unmount that was tried and failed.
    if (!helper.waitForStarted(10000))
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str666"), {shown});
    // Bounds the wait to 30 s so a stuck helper cannot hang the command. After the kill, the
    // second wait lets the process be reaped before QProcess is destroyed.
    if (!helper.waitForFinished(30000)) {
        helper.kill();
        helper.waitForFinished(5000);
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str665"),
                          {shown, messages.MessageText(QStringLiteral("Str667"))});
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    // simplified() folds the helper's output into one line for the message.
    if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0)
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str665"),
                          {shown, QString::fromLocal8Bit(helper.readAllStandardError()).simplified()});
}

} // namespace

// Arguments, folder, image and tree are checked in that order before serveMount is called, so each
// refusal leaves nothing mounted.
int mountCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption foreground({"f", "foreground"},
                                        "Stay in the foreground; Ctrl-C (or SIGTERM, SIGHUP) unmounts and ends it.");
    parser.addOption(foreground);
    const QCommandLineOption timeout{"timeout",
                                     "How long the kernel waits for any answer of the mount before it ends the mount, "
                                     "in seconds (60). 0: no limit; the mount then reads nothing ahead of a reader.",
                                     "S"};
    parser.addOption(timeout);
    parser.setApplicationDescription(
        "Mounts IMAGE (plain, split, CCI or CSO) read-only on the folder DIR with FUSE 3. Names show as\n"
        "stored and are looked up without regard to case, as the console does; files are 0444, folders\n"
        "0555, every time is the volume's. A damaged tree is refused before the mount; a read of a\n"
        "damaged extent fails with EIO. Without -f the mount goes to the background once it is in place.\n"
        "A mount whose process is stopped or killed fails its readers once the time limit has passed\n"
        "(within some 30 s more) instead of keeping them waiting.\n"
        "'zivu umount DIR' or 'fusermount3 -u DIR' unmounts.\n"
        "Exit codes: 0 mounted (with -f: unmounted again), 1 failed, 2 bad usage.");
    parser.addPositionalArgument("IMAGE", "The image to mount.");
    parser.addPositionalArgument("DIR", "An existing folder to mount it on.");
    const QString synopsis = QStringLiteral("mount IMAGE DIR [-f] [--timeout S]");
    if (!parseOrHelp(parser, args, synopsis, 2))
        return kExitDone;
    const QStringList pos = parser.positionalArguments();
    const MessageTable& messages = MessageTable::builtIn();

    MountSettings settings;
    settings.foreground = parser.isSet(foreground);
    // Without the option the default in MountSettings stands. The upper limit of 3600 fits in 16
    // bits, so the cast loses nothing.
    if (parser.isSet(timeout))
        settings.requestTimeoutSeconds = static_cast<std::uint16_t>(intValue(parser, timeout, 0, 3600));
    const QByteArray folder = resolvedFolder(pos[1], messages);
    LoadReport report;
    const LoadedImage image = openCheckedImage(pos[0], &report);
    // The whole tree once: damage is refused here, never met by a reader later.
    const ScanResult scan = ScanImage(image, messages);
    if (scan.damage)
        throw EngineError(ErrorKind::Damaged, *scan.damage, QStringLiteral("Str59"), {});
    if (const auto refusal = runRefusal(scan.names, false, messages))
        throw EngineError(ErrorKind::NameRefused, *refusal, QStringLiteral("Str121"), {});

    MountedImage mounted;
    mounted.image = image;
    mounted.imageBytes = report.fileSize;
    mounted.entries = static_cast<std::uint64_t>(scan.figures.files + scan.figures.folders);
    mounted.volumeTime = volumeTimestamp(image);
    // A false result means the mount point is still occupied. The unmount is lazy since readers
    // may still hold files open, which would make a plain one fail as busy. The command then fails
    // even if this cleanup works; if the cleanup throws, its own error is reported instead.
    if (!serveMount(mounted, folder, settings, messages)) {
        // The kernel ended the connection under a mount still in place: it only answers ENOTCONN.
        unmountFolder(folder, shownArgument(pos[1]), true, messages);
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str669"), {shownArgument(pos[1])});
    }
    return kExitDone;
}

int umountCommand(const QStringList& args)
{
    OptionParser parser;
    parser.setApplicationDescription(
        "Unmounts a mount that 'zivu mount' made; any other mount is left alone.\n"
        "Exit codes: 0 unmounted, 1 failed, 2 bad usage.");
    parser.addPositionalArgument("DIR", "The folder the image is mounted on.");
    const QString synopsis = QStringLiteral("umount DIR");
    if (!parseOrHelp(parser, args, synopsis, 1))
        return kExitDone;
    const QString dir = parser.positionalArguments().at(0);
    const MessageTable& messages = MessageTable::builtIn();
    const QByteArray folder = resolvedMountPoint(dir, messages);
    // unmountFolder does not check whose mount it is given, so this test has to come first to
    // leave other mounts alone.
    if (!isOurMount(folder))
        throw EngineError(ErrorKind::Usage, messages, QStringLiteral("Str664"), {shownArgument(dir)});

    // Not lazy here: while files on the mount are open the unmount fails and the mount stays in
    // place.
    unmountFolder(folder, shownArgument(dir), false, messages);
    return kExitDone;
}

} // namespace zivu::cli
