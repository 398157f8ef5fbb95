// SPDX-License-Identifier: MIT
#include "image/image_writer.h"
#include "image/image_fill.h"

#include "image/image_file.h"
#include "image/names.h"
#include "image/pack_tree.h"
#include "image/volume.h"
#include "os/errno_text.h"
#include "os/unique_fd.h"
#include "os/unnamed_file.h"
#include "text/engine_error.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string>

namespace zivu {

namespace pack {

// The error carries the reason's key, and its arguments after the path shown.
[[noreturn]] void failWith(ErrorKind kind, const MessageTable& m, const char* outer, const QString& shown,
                           const char* reason, const QStringList& args)
{
    throw EngineError(kind, m.format(QLatin1String(outer), {shown, m.format(QLatin1String(reason), args)}),
                      QLatin1String(reason), QStringList{shown} + args);
}

// Packing what lies at path cannot go on.
[[noreturn]] void fail(ErrorKind kind, const MessageTable& m, const std::string& path, const char* reason,
                       const QStringList& args)
{
    failWith(kind, m, "Str85", showName(path), reason, args);
}

[[noreturn]] void failErrno(const MessageTable& m, const std::string& path, int err)
{
    throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str85"), {showName(path), errnoText(err)});
}

} // namespace pack

using namespace pack;

namespace {

constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::size_t kZeroBlock = 4096;

// The image cannot be written where it was asked for.
[[noreturn]] void failImage(ErrorKind kind, const MessageTable& m, const QString& image, const char* reason)
{
    failWith(kind, m, "Str86", image, reason, {});
}

[[noreturn]] void failImageErrno(const MessageTable& m, const QString& image, int err)
{
    throw EngineError(ErrorKind::LocalIo, m, QStringLiteral("Str86"), {image, errnoText(err)});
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
