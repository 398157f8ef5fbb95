// SPDX-License-Identifier: MIT
#include "extract/local_tree.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace zivu {

QByteArray joinPath(const QByteArray& folder, const std::string& name)
{
    QByteArray out = folder;
    if (!out.endsWith('/'))
        out += '/';
    out.append(name.data(), static_cast<qsizetype>(name.size()));
    return out;
}

QByteArray parentPath(const QByteArray& path)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf('/');
    if (slash <= 0)
        return slash == 0 ? QByteArray("/") : QByteArray(".");
    return p.left(slash);
}

QString pathText(const QByteArray& path)
{
    return QFile::decodeName(path);
}

LocalNode nodeAt(int dirFd, const QByteArray& name)
{
    LocalNode n;
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            n.error = errno;
        return n;
    }
    n.dev = st.st_dev;
    n.ino = st.st_ino;
    n.kind = S_ISREG(st.st_mode) ? LocalNode::File : S_ISDIR(st.st_mode) ? LocalNode::Folder : LocalNode::Special;
    return n;
}

int openFolderBeneath(int dirFd, const QByteArray& name)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
    // The kernel's own guarantee where it has one; one component makes both ways equal.
    static std::atomic<bool> haveOpenat2{true};
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = kFlags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, dirFd, name.constData(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        haveOpenat2.store(false, std::memory_order_relaxed);
    }
#endif
    return ::openat(dirFd, name.constData(), kFlags);
}

QByteArray temporaryNameFor(const QByteArray& name, std::uint64_t salt)
{
    constexpr qsizetype kKeep = 200; // of the name: with the rest, well under 255 bytes
    char tail[40];
    std::snprintf(tail, sizeof tail, ".%llx.zivu-part", static_cast<unsigned long long>(salt));
    return '.' + name.left(kKeep) + tail;
}

} // namespace zivu
