// SPDX-License-Identifier: MIT
// The folder steps: the output folder opened, each folder of the image made (or found) here
// and on the console, entered, and left.
#include "extract/run_steps.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace zivu {

void ExtractionRun::Impl::openOutputFolder()
{
    folders.clear();
    // The folder itself may be a link: the user chose it. Below it, nothing is followed.
    const int fd = ::open(outputDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw localError("Str133", pathText(outputDir), errno);
    folders.push(fd);
    struct stat st {};
    if (::fstat(image.file->fd(), &st) == 0) {
        imageDev = st.st_dev;
        imageIno = st.st_ino;
    }
}

void ExtractionRun::Impl::entered(const WalkEntry& e, bool made)
{
    RunEvent ev = RunEvent::of(RunEvent::Kind::FolderEntered);
    ev.name = e.entry.name;
    ev.path = e.path;
    ev.made = made;
    obs.event(ev);
}

void ExtractionRun::Impl::enterFolderStep(const WalkEntry& e)
{
    requireSafeName(e);
    const QByteArray name = nameBytes(e);
    const QByteArray folder = joinPath(localPath, e.entry.name);
    const QString folderText = fileTextOf(e, folder);
    const LocalNode node = nodeAt(folders.top(), name);
    if (node.kind == LocalNode::Special)
        throw EngineError(ErrorKind::LocalIo, msg, "Str130", {folderText});
    if (node.kind != LocalNode::Folder) {
        if (node.kind != LocalNode::Missing || node.error != 0 || ::mkdirat(folders.top(), name.constData(), 0777) != 0)
            throw EngineError(ErrorKind::LocalIo, msg.MessageText("Str1") + folderText + msg.MessageText("Str2"),
                              "Str1", {folderText});
        entered(e, true);
    } else {
        entered(e, false);
    }
    const int fd = openFolderBeneath(folders.top(), name);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV)
            throw EngineError(ErrorKind::LocalIo, msg, "Str130", {folderText});
        throw localError("Str133", folderText, errno);
    }
    folders.push(fd);
    localPath = folder;
    enterOnConsole(e);
}

void ExtractionRun::Impl::enterOnConsole(const WalkEntry& e)
{
    if (ftp.isConnected())
        check.settle(); // while the console is still in the last file's folder
    check.enterFolder();
    if (!obs.abortRequested() && obs.mode() == Mode::Vexlo) {
        if (resume.active()) {
            // A folder that exists is entered only: no MKD, no pause.
            resume.enterFolder(nameBytes(e), [this] { pause(console.folderPauseMs); });
            return;
        }
        ftp.makeDir(nameBytes(e));
        pause(console.folderPauseMs);
        ftp.changeDir(nameBytes(e));
    } else if (resume.active()) {
        resume.enterFolderLocalOnly();
    }
}

void ExtractionRun::Impl::leaveFolderStep(const WalkEntry& dir)
{
    localPath = parentPath(localPath);
    if (resume.active())
        resume.leaveFolder();
    if (ftp.isConnected()) {
        check.leaveFolder();
        ftp.changeDirUp();
        // Only an emptied folder goes, and only the one the run was in.
        prefetch.removeFolder(folders.parentOfTop(), nameBytes(dir), folders.top());
    }
    folders.pop();
}

} // namespace zivu
