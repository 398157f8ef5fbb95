#include "image/image_writer.h"

#include "image/byte_order.h"
#include "image/dir_entry.h"
#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/name_check.h"
#include "image/names.h"
#include "image/volume.h"
#include "text/engine_error.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace zivu {

namespace {

constexpr std::uint8_t kAttrFile = 0x20;
constexpr std::uint32_t kFirstTableSector = 33;
constexpr std::uint64_t kMinPackedSize = kDescriptorPos + kSectorSize;
constexpr std::uint64_t kMaxSectors = 0x100000000ull; // start sectors are 32 bits
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kZeroBlock = 4096;

[[noreturn]] void fail(const MessageTable& m, const std::string& path, const QString& reason)
{
    throw EngineError(m.format(QStringLiteral("Str85"), {showName(path), reason}));
}

[[noreturn]] void failErrno(const MessageTable& m, const std::string& path, int err)
{
    fail(m, path, qt_error_string(err));
}

[[noreturn]] void failImage(const MessageTable& m, const QString& image, const QString& reason)
{
    throw EngineError(m.format(QStringLiteral("Str86"), {image, reason}));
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

void scanDir(PackItem& dir, int level, const MessageTable& m, const StopAsked& stop)
{
    checkStop(stop);
    // The root may be reached through a link the user named; below it, links are refused.
    const int follow = level == 0 ? 0 : O_NOFOLLOW;
    const int fd = ::open(dir.sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow);
    if (fd < 0)
        failErrno(m, dir.sourcePath, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        failErrno(m, dir.sourcePath, err);
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};

    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0)
                failErrno(m, dir.sourcePath, errno);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        PackItem item;
        item.name = name;
        item.sourcePath = joinPath(dir.sourcePath, name);
        if (name.size() > kMaxNameBytes)
            fail(m, item.sourcePath, m.MessageText(QStringLiteral("Str87")));
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            failErrno(m, item.sourcePath, errno);
        if (S_ISLNK(st.st_mode)) {
            // Following links could loop or pull in files from outside the folder.
            fail(m, item.sourcePath, QStringLiteral("symbolic links are not packed"));
        } else if (S_ISDIR(st.st_mode)) {
            if (level + 1 >= kMaxWalkLevels)
                fail(m, item.sourcePath,
                     QStringLiteral("folders are nested deeper than %1 levels").arg(kMaxWalkLevels));
            item.isDir = true;
            scanDir(item, level + 1, m, stop);
        } else if (S_ISREG(st.st_mode)) {
            item.size = static_cast<std::uint64_t>(st.st_size);
            if (item.size > kMaxFileSize)
                fail(m, item.sourcePath, m.MessageText(QStringLiteral("Str88")));
        } else {
            fail(m, item.sourcePath, QStringLiteral("only regular files and folders can be packed"));
        }
        dir.children.push_back(std::move(item));
    }
}

// One directory table as it will be written.
struct Table {
    const PackItem* dir = nullptr;
    int level = 0;
    std::vector<const PackItem*> sorted;
    std::vector<int> preorder;           // indices into sorted, in the order written
    std::vector<int> left, right;        // child index into sorted, -1 = none
    std::vector<std::uint32_t> offset;   // byte offset of each sorted entry
    std::uint32_t sectors = 1;
    std::uint32_t sector = 0;

    std::uint32_t sizeBytes() const { return sectors * static_cast<std::uint32_t>(kSectorSize); }
};

std::uint32_t entrySize(const std::string& name)
{
    return static_cast<std::uint32_t>((kEntryHeaderSize + name.size() + 3) & ~std::size_t{3});
}

int buildBalanced(Table& t, int lo, int hi)
{
    if (lo >= hi)
        return -1;
    const int mid = lo + (hi - lo) / 2;
    t.preorder.push_back(mid);
    t.left[mid] = buildBalanced(t, lo, mid);
    t.right[mid] = buildBalanced(t, mid + 1, hi);
    return mid;
}

void layoutTable(Table& t, const MessageTable& m)
{
    const PackItem& dir = *t.dir;
    for (const PackItem& c : dir.children) {
        // The extractor's own rule: what it would refuse (a backslash, a control
        // character) is never written.
        if (!isSafeEntryName(c.name))
            fail(m, joinPath(dir.sourcePath, c.name), QStringLiteral("this name cannot be stored"));
        if (c.name.size() > kMaxNameBytes)
            fail(m, joinPath(dir.sourcePath, c.name), m.MessageText(QStringLiteral("Str87")));
        if (!c.isDir && c.size > kMaxFileSize)
            fail(m, c.sourcePath, m.MessageText(QStringLiteral("Str88")));
        t.sorted.push_back(&c);
    }
    std::sort(t.sorted.begin(), t.sorted.end(),
              [](const PackItem* a, const PackItem* b) { return nameLess(a->name, b->name); });
    for (std::size_t i = 1; i < t.sorted.size(); ++i) {
        if (t.sorted[i - 1]->name == t.sorted[i]->name)
            fail(m, joinPath(dir.sourcePath, t.sorted[i]->name),
                 QStringLiteral("the name occurs twice in one folder"));
        // The sort folds case first, so such pairs sit side by side. A console could keep
        // only one of them.
        if (consoleFoldedName(t.sorted[i - 1]->name) == consoleFoldedName(t.sorted[i]->name))
            fail(m, joinPath(dir.sourcePath, t.sorted[i]->name),
                 m.format(QStringLiteral("Str128"),
                          {showName(joinPath(dir.sourcePath, t.sorted[i - 1]->name))}));
    }

    const int n = static_cast<int>(t.sorted.size());
    t.left.assign(n, -1);
    t.right.assign(n, -1);
    t.offset.assign(n, 0);
    t.preorder.reserve(n);
    buildBalanced(t, 0, n);

    std::uint64_t pos = 0;
    for (int idx : t.preorder) {
        const std::uint32_t size = entrySize(t.sorted[idx]->name);
        if (pos % kSectorSize + size > kSectorSize)
            pos = (pos / kSectorSize + 1) * kSectorSize;
        t.offset[idx] = static_cast<std::uint32_t>(pos);
        pos += size;
        if (pos > kMaxTableBytes)
            fail(m, dir.sourcePath, m.MessageText(QStringLiteral("Str89")));
    }
    t.sectors = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((pos + kSectorSize - 1) / kSectorSize));
}

struct Layout {
    std::vector<Table> tables;                                  // root first, then breadth-first
    std::unordered_map<const PackItem*, std::size_t> tableOf;   // folder -> its table
    std::unordered_map<const PackItem*, std::uint32_t> fileSector;
    std::vector<const PackItem*> files;                         // in walk order
    std::uint64_t imageSize = 0;
    PackStats stats;
};

void orderFiles(Layout& lay, const Table& t)
{
    // The walk's order (in-order, a folder's contents right after it) so an extraction
    // reads the image front to back.
    for (const PackItem* c : t.sorted) {
        if (c->isDir) {
            orderFiles(lay, lay.tables[lay.tableOf.at(c)]);
        } else {
            lay.files.push_back(c);
        }
    }
}

Layout layoutImage(const PackItem& root, const MessageTable& m)
{
    Layout lay;
    lay.tables.push_back(Table{});
    lay.tables[0].dir = &root;
    lay.tableOf[&root] = 0;
    for (std::size_t i = 0; i < lay.tables.size(); ++i) {
        layoutTable(lay.tables[i], m);
        // Copy what the loop needs: push_back below may move lay.tables[i].
        const std::vector<const PackItem*> sorted = lay.tables[i].sorted;
        const int level = lay.tables[i].level;
        for (const PackItem* c : sorted) {
            if (!c->isDir)
                continue;
            if (level + 1 >= kMaxWalkLevels)
                fail(m, c->sourcePath,
                     QStringLiteral("folders are nested deeper than %1 levels").arg(kMaxWalkLevels));
            Table sub;
            sub.dir = c;
            sub.level = level + 1;
            lay.tableOf[c] = lay.tables.size();
            lay.tables.push_back(std::move(sub));
            ++lay.stats.folders;
        }
    }

    std::uint64_t next = kFirstTableSector;
    for (Table& t : lay.tables) {
        t.sector = static_cast<std::uint32_t>(next);
        next += t.sectors;
        if (next > kMaxSectors)
            fail(m, root.sourcePath, QStringLiteral("the image would hold more than 2^32 sectors"));
    }
    orderFiles(lay, lay.tables[0]);
    for (const PackItem* f : lay.files) {
        ++lay.stats.files;
        lay.stats.bytes += f->size;
        if (f->size == 0) {
            lay.fileSector[f] = 0;
            continue;
        }
        lay.fileSector[f] = static_cast<std::uint32_t>(next);
        next += (f->size + kSectorSize - 1) / kSectorSize;
        if (next > kMaxSectors)
            fail(m, root.sourcePath, QStringLiteral("the image would hold more than 2^32 sectors"));
    }
    lay.imageSize = std::max(next * kSectorSize, kMinPackedSize);
    lay.stats.imageSize = lay.imageSize;
    return lay;
}

std::vector<unsigned char> encodeTable(const Layout& lay, const Table& t)
{
    std::vector<unsigned char> buf(t.sizeBytes(), 0xFF);
    for (int idx : t.preorder) {
        const PackItem& c = *t.sorted[idx];
        unsigned char* p = buf.data() + t.offset[idx];
        put16(p, t.left[idx] < 0 ? 0 : static_cast<std::uint16_t>(t.offset[t.left[idx]] / 4));
        put16(p + 2, t.right[idx] < 0 ? 0 : static_cast<std::uint16_t>(t.offset[t.right[idx]] / 4));
        if (c.isDir) {
            const Table& sub = lay.tables[lay.tableOf.at(&c)];
            put32(p + 4, sub.sector);
            put32(p + 8, sub.sizeBytes());
            p[12] = kAttrDirectory;
        } else {
            put32(p + 4, lay.fileSector.at(&c));
            put32(p + 8, static_cast<std::uint32_t>(c.size));
            p[12] = kAttrFile;
        }
        p[13] = static_cast<unsigned char>(c.name.size());
        std::memcpy(p + kEntryHeaderSize, c.name.data(), c.name.size());
    }
    return buf;
}

std::vector<unsigned char> encodeDescriptor(const Table& root)
{
    std::vector<unsigned char> buf(kSectorSize, 0);
    std::memcpy(buf.data(), kVolumeId, kVolumeIdLen);
    put32(buf.data() + 20, root.sector);
    put32(buf.data() + 24, root.sizeBytes());
    // FILETIME: 100 ns ticks since 1601.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()) + 11644473600ull) * 10000000ull;
    put32(buf.data() + 28, static_cast<std::uint32_t>(ticks));
    put32(buf.data() + 32, static_cast<std::uint32_t>(ticks >> 32));
    std::memcpy(buf.data() + kSectorSize - kVolumeIdLen, kVolumeId, kVolumeIdLen);
    return buf;
}

// The image being written. It has no name (O_TMPFILE) until commit() links it, so not
// even a killed process leaves it behind; where the file system cannot make unnamed files,
// a hidden name beside the target stands in, removed unless commit() succeeded.
class TempImage {
public:
    // For target: named target by commit().
    TempImage(const QString& target, const MessageTable& m) : m_(m), display_(target)
    {
        const QFileInfo info(target);
        target_ = QFile::encodeName(info.absoluteFilePath()).toStdString();
        folder_ = QFile::encodeName(info.absolutePath()).toStdString();
        struct stat st;
        if (::stat(folder_.c_str(), &st) != 0)
            failImage(m, display_, qt_error_string(errno));
        if (!S_ISDIR(st.st_mode))
            failImage(m, display_, QStringLiteral("its folder is not a folder"));
        if (::stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            failImage(m, display_, QStringLiteral("a folder of that name exists"));
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ < 0)
            openHidden();
    }
    struct Scratch {};
    // Beside target, never named: a hidden name stands in only until it is unlinked at once.
    TempImage(const QString& target, const QString& shown, const MessageTable& m, Scratch) : m_(m), display_(shown)
    {
        folder_ = QFile::encodeName(QFileInfo(target).absolutePath()).toStdString();
        fd_ = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            return;
        openHidden();
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    ~TempImage()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlink(temp_.c_str());
    }
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;

    int fd() const { return fd_; }

    void resize(std::uint64_t size)
    {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
            failImage(m_, display_, qt_error_string(errno));
    }

    void writeAt(std::uint64_t pos, const unsigned char* data, std::size_t len)
    {
        while (len > 0) {
            const ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(pos));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failImage(m_, display_, qt_error_string(errno));
            }
            data += n;
            len -= static_cast<std::size_t>(n);
            pos += static_cast<std::uint64_t>(n);
        }
    }

    void commit(const StopAsked& stop)
    {
        if (::fsync(fd_) != 0)
            failImage(m_, display_, qt_error_string(errno));
        // The sync can take long: a stop asked during it still leaves nothing.
        checkStop(stop);
        if (temp_.empty()) {
            // Straight to the target when it is free; else under a hidden name first, so
            // that the rename replaces the older image in one step.
            if (linkUnnamed(target_) == 0) {
                closeChecked(target_);
                return;
            }
            if (errno != EEXIST)
                failImage(m_, display_, qt_error_string(errno));
            linkHidden();
        }
        closeChecked(temp_);
        if (::rename(temp_.c_str(), target_.c_str()) != 0)
            failImage(m_, display_, qt_error_string(errno));
        temp_.clear();
    }

private:
    void openHidden()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string path = hiddenName();
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temp_ = path;
                return;
            }
            if (errno != EEXIST)
                failImage(m_, display_, qt_error_string(errno));
        }
        failImage(m_, display_, qt_error_string(EEXIST));
    }
    void linkHidden()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string path = hiddenName();
            if (linkUnnamed(path) == 0) {
                temp_ = path;
                return;
            }
            if (errno != EEXIST)
                failImage(m_, display_, qt_error_string(errno));
        }
        failImage(m_, display_, qt_error_string(EEXIST));
    }
    std::string hiddenName() const
    {
        const QString tag = QString::number(QRandomGenerator::global()->generate64(), 16);
        return joinPath(folder_, ".zivu-pack-" + tag.toStdString());
    }
    // The /proc path needs no privilege; AT_EMPTY_PATH is the way where /proc is missing.
    int linkUnnamed(const std::string& name) const
    {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return -1;
        return ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    }
    // A close that fails takes the name just given with it.
    void closeChecked(const std::string& named)
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(named.c_str());
            if (named == temp_)
                temp_.clear();
            failImage(m_, display_, qt_error_string(err));
        }
    }

    const MessageTable& m_;
    QString display_;
    std::string target_;
    std::string folder_;
    std::string temp_;
    int fd_ = -1;
};

bool allZero(const unsigned char* p, std::size_t len)
{
    static const unsigned char zeros[kZeroBlock] = {};
    return std::memcmp(p, zeros, len) == 0;
}

class FileCopier {
public:
    FileCopier(TempImage& out, const MessageTable& m, const StopAsked& stop)
        : out_(out), m_(m), stop_(stop), buf_(kCopyChunk) {}

    void copy(const PackItem& f, std::uint64_t dest)
    {
        if (f.image) {
            copyFromImage(f, dest);
            return;
        }
        // O_NONBLOCK: should a FIFO have replaced the file since the scan, open must not hang.
        const int fd = ::open(f.sourcePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            failErrno(m_, f.sourcePath, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st;
        if (::fstat(fd, &st) != 0)
            failErrno(m_, f.sourcePath, errno);
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size)
            fail(m_, f.sourcePath, QStringLiteral("the file changed while it was being packed"));

        // Holes are skipped: the image was sized with ftruncate, so they stay holes.
        std::uint64_t pos = 0;
        bool seekable = true;
        while (pos < f.size) {
            std::uint64_t dataStart = pos, dataEnd = f.size;
            if (seekable) {
                const off_t d = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
                if (d < 0) {
                    if (errno == ENXIO)
                        break; // only a hole remains
                    if (errno != EINVAL && errno != EOPNOTSUPP)
                        failErrno(m_, f.sourcePath, errno);
                    seekable = false;
                } else {
                    dataStart = static_cast<std::uint64_t>(d);
                    const off_t h = ::lseek(fd, d, SEEK_HOLE);
                    if (h < 0)
                        failErrno(m_, f.sourcePath, errno);
                    dataEnd = std::min<std::uint64_t>(static_cast<std::uint64_t>(h), f.size);
                }
            }
            if (dataStart >= f.size)
                break;
            copyRange(fd, f, dataStart, dataEnd, dest);
            pos = dataEnd;
        }
    }

private:
    void copyFromImage(const PackItem& f, std::uint64_t dest)
    {
        for (std::uint64_t from = 0; from < f.size;) {
            checkStop(stop_);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), f.size - from));
            const std::size_t n = f.image->readAt(f.imagePos + from, buf_.data(), want);
            if (n == 0)
                fail(m_, f.sourcePath, QStringLiteral("the image ends inside this file"));
            writeNonZero(buf_.data(), n, dest + from);
            from += n;
        }
    }

    void copyRange(int fd, const PackItem& f, std::uint64_t from, std::uint64_t to, std::uint64_t dest)
    {
        while (from < to) {
            checkStop(stop_);
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), to - from));
            const ssize_t n = ::pread(fd, buf_.data(), want, static_cast<off_t>(from));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                failErrno(m_, f.sourcePath, errno);
            }
            if (n == 0)
                fail(m_, f.sourcePath, QStringLiteral("the file changed while it was being packed"));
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

PackItem scanSourceTree(const QString& sourceDir, const MessageTable& m, const StopAsked& stop)
{
    PackItem root;
    root.isDir = true;
    root.sourcePath = QFile::encodeName(sourceDir).toStdString();
    if (root.sourcePath.empty())
        fail(m, root.sourcePath, qt_error_string(ENOENT));
    struct stat st;
    if (::stat(root.sourcePath.c_str(), &st) != 0)
        failErrno(m, root.sourcePath, errno);
    if (!S_ISDIR(st.st_mode))
        fail(m, root.sourcePath, QStringLiteral("not a folder"));
    scanDir(root, 0, m, stop);
    return root;
}

namespace {

PackStats writeInto(TempImage& out, const PackItem& root, const MessageTable& m, const StopAsked& stop)
{
    const Layout lay = layoutImage(root, m);
    out.resize(lay.imageSize);
    const std::vector<unsigned char> desc = encodeDescriptor(lay.tables[0]);
    out.writeAt(kDescriptorPos, desc.data(), desc.size());
    for (const Table& t : lay.tables) {
        const std::vector<unsigned char> bytes = encodeTable(lay, t);
        out.writeAt(std::uint64_t{t.sector} * kSectorSize, bytes.data(), bytes.size());
    }
    FileCopier copier(out, m, stop);
    for (const PackItem* f : lay.files) {
        if (f->size > 0)
            copier.copy(*f, std::uint64_t{lay.fileSector.at(f)} * kSectorSize);
    }
    return lay.stats;
}

// An image inside the tree would be packed into its own next version.
void refuseImageInsideTree(const QString& sourceDir, const QString& imagePath, const MessageTable& m)
{
    const std::string src = QFile::encodeName(QFileInfo(sourceDir).canonicalFilePath()).toStdString();
    const std::string folder =
        QFile::encodeName(QFileInfo(QFileInfo(imagePath).absolutePath()).canonicalFilePath()).toStdString();
    if (!folder.empty() && !src.empty() &&
        (folder == src || src == "/" || folder.compare(0, src.size() + 1, src + '/') == 0))
        failImage(m, imagePath, QStringLiteral("the image would lie inside the folder being packed"));
}

} // namespace

PackStats writeImage(const PackItem& root, const QString& imagePath, const MessageTable& m, const StopAsked& stop)
{
    if (!root.isDir)
        fail(m, root.sourcePath, QStringLiteral("not a folder"));
    TempImage out(imagePath, m);
    const PackStats stats = writeInto(out, root, m, stop);
    out.commit(stop);
    return stats;
}

PackStats packImage(const QString& sourceDir, const QString& imagePath, const MessageTable& m, const StopAsked& stop)
{
    PackItem root = scanSourceTree(sourceDir, m, stop);
    refuseImageInsideTree(sourceDir, imagePath, m);
    return writeImage(root, imagePath, m, stop);
}

ScratchImage writeScratchImage(const PackItem& root, const QString& imagePath, const QString& shownPath,
                               const MessageTable& m, const StopAsked& stop)
{
    if (!root.isDir)
        fail(m, root.sourcePath, QStringLiteral("not a folder"));
    TempImage out(imagePath, shownPath, m, TempImage::Scratch{});
    ScratchImage scratch;
    scratch.stats = writeInto(out, root, m, stop);
    scratch.file = ImageFile::fromDescriptor(out.fd(), shownPath, m);
    return scratch;
}

ScratchImage packScratchImage(const QString& sourceDir, const QString& imagePath, const QString& shownPath,
                              const MessageTable& m, const StopAsked& stop)
{
    PackItem root = scanSourceTree(sourceDir, m, stop);
    refuseImageInsideTree(sourceDir, imagePath, m);
    return writeScratchImage(root, imagePath, shownPath, m, stop);
}

} // namespace zivu
