// SPDX-License-Identifier: MIT
#include "cli/work_folder.h"

#include "text/engine_error.h"
#include "text/message_table.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zivu::cli {

namespace {

// Deeper than any tree a run can make (the walk refuses more than 256 levels).
constexpr int kMaxDepth = 300;

// Empties the folder open as fd; entries are named relative to it, so a link is removed
// as a link and never followed.
void emptyFolder(int fd, int depth)
{
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth)
                continue;
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                emptyFolder(sub, depth + 1);
                ::close(sub);
            }
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
}

} // namespace

WorkFolder::WorkFolder(const QByteArray& parent, const QByteArray& prefix)
{
    QByteArray templ = parent;
    if (!templ.endsWith('/'))
        templ += '/';
    templ += prefix + "XXXXXX";
    if (!::mkdtemp(templ.data())) {
        const int err = errno;
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str101"),
                          {QFile::decodeName(templ), QString::fromLocal8Bit(std::strerror(err))});
    }
    path_ = templ;
}

WorkFolder::~WorkFolder()
{
    const int fd = ::open(path_.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    emptyFolder(fd, 0);
    ::close(fd);
    ::rmdir(path_.constData());
}

} // namespace zivu::cli
