// SPDX-License-Identifier: MIT
#include "image/pack_tree.h"

#include "image/directory_walk.h"
#include "image/names.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zivu {

namespace pack {

namespace {

struct SourceEntry {
    std::string name;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

// One folder's entries as found on disk; symlinks, pipes, sockets and devices are refused.
std::vector<SourceEntry> readFolder(const std::string& path, int level, const MessageTable& m, const StopAsked& stop)
{
    checkStop(stop);
    // The root may be reached through a link the user named; below it, links are refused.
    const int follow = level == 0 ? 0 : O_NOFOLLOW;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    if (fd < 0)
        failErrno(m, path, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        failErrno(m, path, err);
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};

    std::vector<SourceEntry> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                failErrno(m, path, errno);
            break;
        }
        SourceEntry item;
        item.name = e->d_name;
        if (item.name == "." || item.name == "..")
            continue;
        const std::string itemPath = joinPath(path, item.name);
        if (item.name.size() > kMaxNameBytes)
            fail(ErrorKind::NameRefused, m, itemPath, "Str87");
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            failErrno(m, itemPath, errno);
        if (S_ISLNK(st.st_mode)) {
            // Following links could loop or pull in files from outside the folder.
            fail(ErrorKind::Unsupported, m, itemPath, "Str500");
        } else if (S_ISDIR(st.st_mode)) {
            if (level + 1 >= kMaxWalkLevels)
                fail(ErrorKind::TooLarge, m, itemPath, "Str501", {QString::number(kMaxWalkLevels)});
            item.isDir = true;
        } else if (S_ISREG(st.st_mode)) {
            item.size = static_cast<std::uint64_t>(st.st_size);
            item.mtimeNs = mtimeNsOf(st);
            if (item.size > kMaxFileSize)
                fail(ErrorKind::TooLarge, m, itemPath, "Str88");
        } else {
            fail(ErrorKind::Unsupported, m, itemPath, "Str502");
        }
        out.push_back(std::move(item));
    }
    return out;
}

void scanDir(PackItem& dir, int level, const MessageTable& m, const StopAsked& stop)
{
    for (SourceEntry& e : readFolder(dir.sourcePath, level, m, stop)) {
        PackItem item;
        item.sourcePath = joinPath(dir.sourcePath, e.name);
        item.name = std::move(e.name);
        item.isDir = e.isDir;
        item.size = e.size;
        if (!item.isDir)
            item.mtimeNs = e.mtimeNs;
        if (item.isDir)
            scanDir(item, level + 1, m, stop);
        dir.children.push_back(std::move(item));
    }
}

} // namespace

PackTree treeOfFolder(const std::string& rootPath, const MessageTable& m, const StopAsked& stop)
{
    PackTree t;
    t.addRoot(rootPath);
    // Breadth-first: a folder's children are read, sorted and appended as one run, and
    // the folders among them queue up behind the ones already known.
    for (std::uint32_t f = 0; f < t.folders.size(); ++f) {
        std::vector<SourceEntry> entries = readFolder(t.folderPath(f), t.folders[f].level, m, stop);
        std::sort(entries.begin(), entries.end(),
                  [](const SourceEntry& a, const SourceEntry& b) { return nameLess(a.name, b.name); });
        t.folders[f].first = static_cast<std::uint32_t>(t.nodes.size());
        t.folders[f].count = static_cast<std::uint32_t>(entries.size());
        for (const SourceEntry& e : entries)
            t.add(f, e.name, e.isDir, e.size, nullptr, m, stampOf(e.mtimeNs));
    }
    return t;
}

std::string checkedSourceRoot(const QString& sourceDir, const MessageTable& m)
{
    const std::string path = QFile::encodeName(sourceDir).toStdString();
    if (path.empty())
        failErrno(m, path, ENOENT);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        failErrno(m, path, errno);
    if (!S_ISDIR(st.st_mode))
        fail(ErrorKind::Usage, m, path, "Str511");
    return path;
}

} // namespace pack

PackItem scanSourceTree(const QString& sourceDir, const MessageTable& m, const StopAsked& stop)
{
    PackItem root;
    root.isDir = true;
    root.sourcePath = pack::checkedSourceRoot(sourceDir, m);
    pack::scanDir(root, 0, m, stop);
    return root;
}

} // namespace zivu
