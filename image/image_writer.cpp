// SPDX-License-Identifier: MIT
#include "image/image_writer.h"
#include "image/image_fill.h"

#include "image/byte_order.h"
#include "image/dir_entry.h"
#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/name_check.h"
#include "image/names.h"
#include "image/volume.h"
#include "os/errno_text.h"
#include "os/unique_fd.h"
#include "os/unnamed_file.h"
#include "text/engine_error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>

namespace zivu {

namespace {

constexpr std::uint8_t kAttrFile = 0x20;
constexpr std::uint32_t kFirstTableSector = 33;
constexpr std::uint64_t kMinPackedSize = kDescriptorPos + kSectorSize;
constexpr std::uint64_t kMaxSectors = 0x100000000ull; // start sectors are 32 bits
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kZeroBlock = 4096;

// The error carries the reason's key, and its arguments after the path shown.
[[noreturn]] void failWith(ErrorKind kind, const MessageTable& m, const char* outer, const QString& shown,
                           const char* reason, const QStringList& args)
{
    throw EngineError(kind, m.format(QLatin1String(outer), {shown, m.format(QLatin1String(reason), args)}),
                      QLatin1String(reason), QStringList{shown} + args);
}

// Packing what lies at path cannot go on.
[[noreturn]] void fail(ErrorKind kind, const MessageTable& m, const std::string& path, const char* reason,
                       const QStringList& args = {})
{
    failWith(kind, m, "Str85", showName(path), reason, args);
}

[[noreturn]] void failErrno(const MessageTable& m, const std::string& path, int err)
{
    throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str85"), {showName(path), errnoText(err)});
}

// The image cannot be written where it was asked for.
[[noreturn]] void failImage(ErrorKind kind, const MessageTable& m, const QString& image, const char* reason)
{
    failWith(kind, m, "Str86", image, reason, {});
}

[[noreturn]] void failImageErrno(const MessageTable& m, const QString& image, int err)
{
    throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str86"), {image, errnoText(err)});
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + '/' + name;
}

// Reader's order: a-z folded to A-Z, then bytes; raw bytes break ties so the order is total.
bool nameLess(const std::string& a, const std::string& b)
{
    auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = up(static_cast<unsigned char>(a[i]));
        const int y = up(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

void checkStop(const StopAsked& stop)
{
    if (stop && stop())
        throw WriteStopped{};
}

struct SourceEntry {
    std::string name;
    bool isDir = false;
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
};

std::int64_t mtimeNsOf(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A modification time in the 4 bytes a node of the tree has room for.
std::uint32_t stampOf(std::int64_t ns)
{
    const auto u = static_cast<std::uint64_t>(ns);
    return static_cast<std::uint32_t>(u ^ (u >> 32));
}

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

// The tree to pack, 24 bytes an entry besides its name: a million entries must fit in well
// under 64 MiB, so there are no strings, maps or paths per entry. Each folder's children follow
// one another in the reader's order; folders are numbered breadth-first, which is also
// the order their tables are laid out in.
struct PackTree {
    struct Node {
        std::uint32_t nameAt = 0; // into names
        std::uint32_t parent = 0; // folder holding it
        std::uint32_t value = 0;  // a file's size, a folder's number
        std::uint32_t sector = 0; // a file's first sector
        std::uint32_t stamp = 0;  // a file's modification time at the scan (stampOf)
        std::uint8_t nameLen = 0;
        bool isDir = false;
    };
    struct Folder {
        std::uint32_t node = 0;
        std::uint32_t first = 0, count = 0;    // its children in nodes
        std::uint32_t sector = 0, sectors = 1; // its table
        int level = 0;
    };

    std::string rootPath;
    std::string names;
    std::vector<Node> nodes;             // the root first
    std::vector<Folder> folders;         // the root first
    std::vector<const PackItem*> origin; // per node, when built from items

    std::string name(const Node& n) const { return names.substr(n.nameAt, n.nameLen); }

    // Where a folder's contents are read from, and its name in messages.
    std::string folderPath(std::uint32_t folder) const
    {
        if (!origin.empty())
            return origin[folders[folder].node]->sourcePath;
        if (folder == 0)
            return rootPath;
        const Node& n = nodes[folders[folder].node];
        return joinPath(folderPath(n.parent), name(n));
    }
    std::string pathOf(std::uint32_t node) const
    {
        if (!origin.empty())
            return origin[node]->sourcePath;
        const Node& n = nodes[node];
        return joinPath(folderPath(n.parent), name(n));
    }

    void addRoot(std::string path)
    {
        rootPath = std::move(path);
        nodes.push_back(Node{});
        nodes[0].isDir = true;
        folders.push_back(Folder{});
    }

    // Appends one child of `parent`; children come in the reader's order. What cannot be
    // held at all is refused here, the rest when the tables are laid out.
    void add(std::uint32_t parent, const std::string& n, bool isDir, std::uint64_t size, const PackItem* from,
             const MessageTable& m, std::uint32_t stamp = 0)
    {
        const auto where = [&] { return from ? from->sourcePath : joinPath(folderPath(parent), n); };
        if (n.size() > kMaxNameBytes)
            fail(ErrorKind::NameRefused, m, joinPath(folderPath(parent), n), "Str87");
        if (!isDir && size > kMaxFileSize)
            fail(ErrorKind::TooLarge, m, where(), "Str88");
        if (names.size() + n.size() > UINT32_MAX || nodes.size() >= UINT32_MAX - 1)
            fail(ErrorKind::TooLarge, m, rootPath, "Str503");
        Node node;
        node.nameAt = static_cast<std::uint32_t>(names.size());
        node.nameLen = static_cast<std::uint8_t>(n.size());
        node.parent = parent;
        node.isDir = isDir;
        node.stamp = stamp;
        names += n;
        if (isDir) {
            Folder f;
            f.node = static_cast<std::uint32_t>(nodes.size());
            f.level = folders[parent].level + 1;
            node.value = static_cast<std::uint32_t>(folders.size());
            folders.push_back(f);
        } else {
            node.value = static_cast<std::uint32_t>(size);
        }
        nodes.push_back(node);
        if (from)
            origin.push_back(from);
    }
};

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

PackTree treeOfItems(const PackItem& root, const MessageTable& m)
{
    PackTree t;
    t.addRoot(root.sourcePath);
    t.origin.push_back(&root);
    for (std::uint32_t f = 0; f < t.folders.size(); ++f) {
        const PackItem& dir = *t.origin[t.folders[f].node];
        std::vector<const PackItem*> sorted;
        sorted.reserve(dir.children.size());
        for (const PackItem& c : dir.children)
            sorted.push_back(&c);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PackItem* a, const PackItem* b) { return nameLess(a->name, b->name); });
        t.folders[f].first = static_cast<std::uint32_t>(t.nodes.size());
        t.folders[f].count = static_cast<std::uint32_t>(sorted.size());
        for (const PackItem* c : sorted)
            t.add(f, c->name, c->isDir, c->size, c, m);
    }
    return t;
}

// One directory table's shape, worked out when it is needed and then dropped.
struct TableShape {
    std::vector<std::uint32_t> preorder; // children (0-based within the folder), as written
    std::vector<int> left, right;        // -1 = none
    std::vector<std::uint32_t> offset;   // byte offset of each child
    std::uint32_t sectors = 1;
};

std::uint32_t entrySize(std::size_t nameLen)
{
    return static_cast<std::uint32_t>((kEntryHeaderSize + nameLen + 3) & ~std::size_t{3});
}

int buildBalanced(TableShape& t, int lo, int hi)
{
    if (lo >= hi)
        return -1;
    const int mid = lo + (hi - lo) / 2;
    t.preorder.push_back(static_cast<std::uint32_t>(mid));
    t.left[mid] = buildBalanced(t, lo, mid);
    t.right[mid] = buildBalanced(t, mid + 1, hi);
    return mid;
}

// Null when the table would not fit.
std::optional<TableShape> shapeTable(const PackTree& tree, const PackTree::Folder& f)
{
    TableShape t;
    const int n = static_cast<int>(f.count);
    t.left.assign(n, -1);
    t.right.assign(n, -1);
    t.offset.assign(n, 0);
    t.preorder.reserve(n);
    buildBalanced(t, 0, n);
    std::uint64_t pos = 0;
    for (std::uint32_t idx : t.preorder) {
        const std::uint32_t size = entrySize(tree.nodes[f.first + idx].nameLen);
        if (pos % kSectorSize + size > kSectorSize)
            pos = (pos / kSectorSize + 1) * kSectorSize;
        t.offset[idx] = static_cast<std::uint32_t>(pos);
        pos += size;
        if (pos > kMaxTableBytes)
            return std::nullopt;
    }
    t.sectors = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((pos + kSectorSize - 1) / kSectorSize));
    return t;
}

// Refuses what a table may not hold and sizes it.
void checkTable(PackTree& tree, std::uint32_t folder, const MessageTable& m)
{
    PackTree::Folder& f = tree.folders[folder];
    const std::string dirPath = tree.folderPath(folder);
    for (std::uint32_t i = 0; i < f.count; ++i) {
        // The extractor's own rule: what it would refuse (a backslash, a control
        // character) is never written.
        const std::string name = tree.name(tree.nodes[f.first + i]);
        if (!isSafeEntryName(name))
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str504");
    }
    for (std::uint32_t i = 1; i < f.count; ++i) {
        const std::string before = tree.name(tree.nodes[f.first + i - 1]);
        const std::string name = tree.name(tree.nodes[f.first + i]);
        if (before == name)
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str505");
        // The sort folds case first, so such pairs sit side by side. A console could keep
        // only one of them.
        if (consoleFoldedName(before) == consoleFoldedName(name))
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str128", {showName(joinPath(dirPath, before))});
    }
    const std::optional<TableShape> shape = shapeTable(tree, f);
    if (!shape)
        fail(ErrorKind::TooLarge, m, dirPath, "Str89");
    f.sectors = shape->sectors;
    if (f.level + 1 >= kMaxWalkLevels) {
        for (std::uint32_t i = 0; i < f.count; ++i)
            if (tree.nodes[f.first + i].isDir)
                fail(ErrorKind::TooLarge, m, tree.pathOf(f.first + i), "Str501", {QString::number(kMaxWalkLevels)});
    }
}

// The walk's order (in-order, a folder's contents right after it), so an extraction reads
// the image front to back.
template <class Visit>
void eachFileInWalkOrder(const PackTree& tree, std::uint32_t folder, const Visit& visit)
{
    const PackTree::Folder& f = tree.folders[folder];
    for (std::uint32_t i = f.first; i < f.first + f.count; ++i) {
        if (tree.nodes[i].isDir)
            eachFileInWalkOrder(tree, tree.nodes[i].value, visit);
        else
            visit(i);
    }
}

PackStats layoutImage(PackTree& tree, const MessageTable& m)
{
    PackStats stats;
    for (std::uint32_t f = 0; f < tree.folders.size(); ++f)
        checkTable(tree, f, m);
    stats.folders = tree.folders.size() - 1;

    std::uint64_t next = kFirstTableSector;
    for (PackTree::Folder& f : tree.folders) {
        f.sector = static_cast<std::uint32_t>(next);
        next += f.sectors;
        if (next > kMaxSectors)
            fail(ErrorKind::TooLarge, m, tree.rootPath, "Str506");
    }
    eachFileInWalkOrder(tree, 0, [&](std::uint32_t i) {
        PackTree::Node& n = tree.nodes[i];
        ++stats.files;
        stats.bytes += n.value;
        if (n.value == 0) {
            n.sector = 0;
            return;
        }
        n.sector = static_cast<std::uint32_t>(next);
        next += (std::uint64_t{n.value} + kSectorSize - 1) / kSectorSize;
        if (next > kMaxSectors)
            fail(ErrorKind::TooLarge, m, tree.rootPath, "Str506");
    });
    stats.imageSize = std::max(next * kSectorSize, kMinPackedSize);
    return stats;
}

std::vector<unsigned char> encodeTable(const PackTree& tree, const PackTree::Folder& f)
{
    const std::optional<TableShape> t = shapeTable(tree, f); // checked before
    std::vector<unsigned char> buf(std::size_t{f.sectors} * kSectorSize, 0xFF);
    for (std::uint32_t idx : t->preorder) {
        const PackTree::Node& c = tree.nodes[f.first + idx];
        unsigned char* p = buf.data() + t->offset[idx];
        put16(p, t->left[idx] < 0 ? 0 : static_cast<std::uint16_t>(t->offset[t->left[idx]] / 4));
        put16(p + 2, t->right[idx] < 0 ? 0 : static_cast<std::uint16_t>(t->offset[t->right[idx]] / 4));
        if (c.isDir) {
            const PackTree::Folder& sub = tree.folders[c.value];
            put32(p + 4, sub.sector);
            put32(p + 8, sub.sectors * static_cast<std::uint32_t>(kSectorSize));
            p[12] = kAttrDirectory;
        } else {
            put32(p + 4, c.sector);
            put32(p + 8, c.value);
            p[12] = kAttrFile;
        }
        p[13] = c.nameLen;
        std::memcpy(p + kEntryHeaderSize, tree.names.data() + c.nameAt, c.nameLen);
    }
    return buf;
}

std::vector<unsigned char> encodeDescriptor(const PackTree::Folder& root)
{
    std::vector<unsigned char> buf(kSectorSize, 0);
    std::memcpy(buf.data(), kVolumeId, kVolumeIdLen);
    put32(buf.data() + 20, root.sector);
    put32(buf.data() + 24, root.sectors * static_cast<std::uint32_t>(kSectorSize));
    // FILETIME: 100 ns ticks since 1601.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()) + 11644473600ull) *
                                10000000ull;
    put32(buf.data() + 28, static_cast<std::uint32_t>(ticks));
    put32(buf.data() + 32, static_cast<std::uint32_t>(ticks >> 32));
    std::memcpy(buf.data() + kSectorSize - kVolumeIdLen, kVolumeId, kVolumeIdLen);
    return buf;
}

// The image being written. It has no name until commit() links it, so not even a killed
// process leaves it behind (a hidden name stands in where the file system cannot make
// unnamed files, removed unless commit() succeeded).
class TempImage {
public:
    // For target: named target by commit().
    TempImage(const QString& target, const MessageTable& m) : m_(m), display_(target)
    {
        const QFileInfo info(target);
        target_ = QFile::encodeName(info.absoluteFilePath()).toStdString();
        const std::string folder = QFile::encodeName(info.absolutePath()).toStdString();
        struct stat st;
        if (::stat(folder.c_str(), &st) != 0)
            failImageErrno(m, display_, errno);
        if (!S_ISDIR(st.st_mode))
            failImage(ErrorKind::Usage, m, display_, "Str507");
        if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            failImage(ErrorKind::Usage, m, display_, "Str508");
        create(folder);
    }
    struct Scratch {};
    // Beside target, never named: a hidden name stands in only until it is dropped at once.
    TempImage(const QString& target, const QString& shown, const MessageTable& m, Scratch) : m_(m), display_(shown)
    {
        create(QFile::encodeName(QFileInfo(target).absolutePath()).toStdString());
        file_.dropHiddenName();
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;

    int fd() const { return file_.fd(); }

    void resize(std::uint64_t size)
    {
        if (::ftruncate(fd(), static_cast<off_t>(size)) != 0)
            failImageErrno(m_, display_, errno);
    }

    void writeAt(std::uint64_t pos, const unsigned char* data, std::size_t len)
    {
        while (len > 0) {
            const ssize_t n = ::pwrite(fd(), data, len, static_cast<off_t>(pos));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failImageErrno(m_, display_, errno);
            }
            data += n;
            len -= static_cast<std::size_t>(n);
            pos += static_cast<std::uint64_t>(n);
        }
    }

    // mayReplace false: a file that took the target's name meanwhile stays, and the write fails.
    void commit(const StopAsked& stop, bool mayReplace = true)
    {
        if (::fsync(fd()) != 0)
            failImageErrno(m_, display_, errno);
        // The sync can take long: a stop asked during it still leaves nothing.
        checkStop(stop);
        // Straight to the target when it is free; else, where replacing is allowed, through a
        // hidden name, so that the rename replaces the older image in one step.
        if (!file_.hidden() || !mayReplace) {
            int err = file_.linkAs(QByteArray::fromStdString(target_));
            if (err != EEXIST || !mayReplace) {
                if (err == 0)
                    err = file_.closeChecked();
                if (err != 0)
                    failImageErrno(m_, display_, err);
                return;
            }
        }
        if (const int err = file_.replace(QByteArray::fromStdString(target_)))
            failImageErrno(m_, display_, err);
    }

private:
    void create(const std::string& folder)
    {
        dir_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_)
            failImageErrno(m_, display_, errno);
        file_ = UnnamedFile::createIn(dir_.get());
        if (!file_.open())
            failImageErrno(m_, display_, file_.error());
    }

    const MessageTable& m_;
    QString display_;
    std::string target_;
    UniqueFd dir_; // outlives file_
    UnnamedFile file_;
};

bool allZero(const unsigned char* p, std::size_t len)
{
    static const unsigned char zeros[kZeroBlock] = {};
    return std::memcmp(p, zeros, len) == 0;
}

class FileCopier {
public:
    FileCopier(TempImage& out, const MessageTable& m, const StopAsked& stop)
        : out_(out), m_(m), stop_(stop), buf_(kCopyChunk)
    {}

    void copy(const PackItem& f, std::uint64_t dest)
    {
        if (f.image)
            copyFromImage(f, dest);
        else
            copy(f.sourcePath, f.size, f.mtimeNs ? std::optional(stampOf(*f.mtimeNs)) : std::nullopt, dest);
    }

    // stamp: the file's modification time at the scan, when known. A file that is not the
    // size and age the scan saw, before or after its copy, was being written meanwhile.
    void copy(const std::string& path, std::uint64_t size, std::optional<std::uint32_t> stamp, std::uint64_t dest)
    {
        const auto asScanned = [&](const struct stat& st) {
            return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size &&
                   (!stamp || stampOf(mtimeNsOf(st)) == *stamp);
        };
        // O_NONBLOCK: should a FIFO have replaced the file since the scan, open must not hang.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            failErrno(m_, path, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st;
        if (::fstat(fd, &st) != 0)
            failErrno(m_, path, errno);
        if (!asScanned(st))
            fail(ErrorKind::LocalIo, m_, path, "Str509");

        // Holes are skipped: the image was sized with ftruncate, so they stay holes.
        std::uint64_t pos = 0;
        bool seekable = true;
        while (pos < size) {
            std::uint64_t dataStart = pos, dataEnd = size;
            if (seekable) {
                const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
                if (d < 0) {
                    if (errno == ENXIO)
                        break; // only a hole remains
                    if (errno != EINVAL && errno != EOPNOTSUPP)
                        failErrno(m_, path, errno);
                    seekable = false;
                } else {
                    dataStart = static_cast<std::uint64_t>(d);
                    const off_t h = ::lseek(fd, d, SEEK_HOLE);
                    if (h < 0)
                        failErrno(m_, path, errno);
                    dataEnd = std::min<std::uint64_t>(static_cast<std::uint64_t>(h), size);
                }
            }
            if (dataStart >= size)
                break;
            copyRange(fd, path, dataStart, dataEnd, dest);
            pos = dataEnd;
        }
        if (::fstat(fd, &st) != 0)
            failErrno(m_, path, errno);
        if (!asScanned(st))
            fail(ErrorKind::LocalIo, m_, path, "Str509");
    }

private:
    void copyFromImage(const PackItem& f, std::uint64_t dest)
    {
        for (std::uint64_t from = 0; from < f.size;) {
            checkStop(stop_);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), f.size - from));
            const std::size_t n = f.image->readAt(f.imagePos + from, buf_.data(), want);
            if (n == 0)
                fail(ErrorKind::Damaged, m_, f.sourcePath, "Str510");
            writeNonZero(buf_.data(), n, dest + from);
            from += n;
        }
    }

    void copyRange(int fd, const std::string& path, std::uint64_t from, std::uint64_t to, std::uint64_t dest)
    {
        while (from < to) {
            checkStop(stop_);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), to - from));
            const ssize_t n = ::pread(fd, buf_.data(), want, static_cast<off_t>(from));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failErrno(m_, path, errno);
            }
            if (n == 0)
                fail(ErrorKind::LocalIo, m_, path, "Str509");
            writeNonZero(buf_.data(), static_cast<std::size_t>(n), dest + from);
            from += static_cast<std::uint64_t>(n);
        }
    }

    // Zero blocks inside data runs are left as holes too (file systems without SEEK_HOLE).
    void writeNonZero(const unsigned char* p, std::size_t len, std::uint64_t at)
    {
        std::size_t i = 0;
        while (i < len) {
            std::size_t block = std::min(kZeroBlock, len - i);
            if (allZero(p + i, block)) {
                i += block;
                continue;
            }
            std::size_t end = i + block;
            while (end < len) {
                const std::size_t b = std::min(kZeroBlock, len - end);
                if (allZero(p + end, b))
                    break;
                end += b;
            }
            out_.writeAt(at + i, p + i, end - i);
            i = end;
        }
    }

    TempImage& out_;
    const MessageTable& m_;
    const StopAsked& stop_;
    std::vector<unsigned char> buf_;
};

} // namespace

namespace {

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

} // namespace

PackItem scanSourceTree(const QString& sourceDir, const MessageTable& m, const StopAsked& stop)
{
    PackItem root;
    root.isDir = true;
    root.sourcePath = checkedSourceRoot(sourceDir, m);
    scanDir(root, 0, m, stop);
    return root;
}

namespace {

// The bytes fill hands over for one file, checked against its size.
void fillFile(TempImage& out, const PackItem& item, std::uint64_t dest, const FileFill& fill, const MessageTable& m,
              const StopAsked& stop)
{
    std::uint64_t written = 0;
    fill(item, [&](const char* data, std::size_t len) {
        checkStop(stop);
        if (len > item.size - written)
            throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str703"),
                              {showName(item.sourcePath), QString::number(item.size)});
        out.writeAt(dest + written, reinterpret_cast<const unsigned char*>(data), len);
        written += len;
    });
    if (written != item.size)
        throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str704"),
                          {showName(item.sourcePath), QString::number(written), QString::number(item.size)});
}

PackStats writeInto(TempImage& out, PackTree& tree, const MessageTable& m, const StopAsked& stop,
                    const FileFill* fill = nullptr)
{
    const PackStats stats = layoutImage(tree, m);
    out.resize(stats.imageSize);
    const std::vector<unsigned char> desc = encodeDescriptor(tree.folders[0]);
    out.writeAt(kDescriptorPos, desc.data(), desc.size());
    for (const PackTree::Folder& f : tree.folders) {
        const std::vector<unsigned char> bytes = encodeTable(tree, f);
        out.writeAt(std::uint64_t{f.sector} * kSectorSize, bytes.data(), bytes.size());
    }
    FileCopier copier(out, m, stop);
    eachFileInWalkOrder(tree, 0, [&](std::uint32_t i) {
        const PackTree::Node& n = tree.nodes[i];
        // An empty file has nothing to copy, but is looked at too: it may have grown since.
        const std::uint64_t dest = std::uint64_t{n.sector} * kSectorSize;
        if (fill)
            fillFile(out, *tree.origin[i], dest, *fill, m, stop);
        else if (!tree.origin.empty())
            copier.copy(*tree.origin[i], dest);
        else
            copier.copy(tree.pathOf(i), n.value, n.stamp, dest);
    });
    return stats;
}

PackStats writeTree(PackTree& tree, const QString& imagePath, const MessageTable& m, const StopAsked& stop)
{
    TempImage out(imagePath, m);
    const PackStats stats = writeInto(out, tree, m, stop);
    out.commit(stop);
    return stats;
}

ScratchImage writeScratchTree(PackTree& tree, const QString& imagePath, const QString& shownPath, const MessageTable& m,
                              const StopAsked& stop)
{
    TempImage out(imagePath, shownPath, m, TempImage::Scratch{});
    ScratchImage scratch;
    scratch.stats = writeInto(out, tree, m, stop);
    scratch.file = ImageFile::fromDescriptor(out.fd(), shownPath, m);
    return scratch;
}

// An image inside the tree would be packed into its own next version.
void refuseImageInsideTree(const QString& sourceDir, const QString& imagePath, const MessageTable& m)
{
    const std::string src = QFile::encodeName(QFileInfo(sourceDir).canonicalFilePath()).toStdString();
    const std::string folder =
        QFile::encodeName(QFileInfo(QFileInfo(imagePath).absolutePath()).canonicalFilePath()).toStdString();
    if (!folder.empty() && !src.empty() &&
        (folder == src || src == "/" || folder.compare(0, src.size() + 1, src + '/') == 0))
        failImage(ErrorKind::Usage, m, imagePath, "Str512");
}

} // namespace

PackStats writeFilledImage(const PackItem& root, const QString& imagePath, const FileFill& fill, const MessageTable& m,
                           const StopAsked& stop)
{
    if (!root.isDir)
        fail(ErrorKind::Usage, m, root.sourcePath, "Str511");
    PackTree tree = treeOfItems(root, m);
    TempImage out(imagePath, m);
    const PackStats stats = writeInto(out, tree, m, stop, &fill);
    out.commit(stop, false);
    return stats;
}

ScratchImage writeFilledScratchImage(const PackItem& root, const QString& imagePath, const QString& shownPath,
                                     const FileFill& fill, const MessageTable& m, const StopAsked& stop)
{
    if (!root.isDir)
        fail(ErrorKind::Usage, m, root.sourcePath, "Str511");
    PackTree tree = treeOfItems(root, m);
    TempImage out(imagePath, shownPath, m, TempImage::Scratch{});
    ScratchImage scratch;
    scratch.stats = writeInto(out, tree, m, stop, &fill);
    scratch.file = ImageFile::fromDescriptor(out.fd(), shownPath, m);
    return scratch;
}

PackStats writeImage(const PackItem& root, const QString& imagePath, const MessageTable& m, const StopAsked& stop)
{
    if (!root.isDir)
        fail(ErrorKind::Usage, m, root.sourcePath, "Str511");
    PackTree tree = treeOfItems(root, m);
    return writeTree(tree, imagePath, m, stop);
}

PackStats packImage(const QString& sourceDir, const QString& imagePath, const MessageTable& m, const StopAsked& stop)
{
    PackTree tree = treeOfFolder(checkedSourceRoot(sourceDir, m), m, stop);
    refuseImageInsideTree(sourceDir, imagePath, m);
    return writeTree(tree, imagePath, m, stop);
}

ScratchImage writeScratchImage(const PackItem& root, const QString& imagePath, const QString& shownPath,
                               const MessageTable& m, const StopAsked& stop)
{
    if (!root.isDir)
        fail(ErrorKind::Usage, m, root.sourcePath, "Str511");
    PackTree tree = treeOfItems(root, m);
    return writeScratchTree(tree, imagePath, shownPath, m, stop);
}

ScratchImage packScratchImage(const QString& sourceDir, const QString& imagePath, const QString& shownPath,
                              const MessageTable& m, const StopAsked& stop)
{
    PackTree tree = treeOfFolder(checkedSourceRoot(sourceDir, m), m, stop);
    refuseImageInsideTree(sourceDir, imagePath, m);
    return writeScratchTree(tree, imagePath, shownPath, m, stop);
}

} // namespace zivu
