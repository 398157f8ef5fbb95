// SPDX-License-Identifier: MIT
#include "image/image_convert.h"

#include "image/byte_order.h"
#include "image/directory_walk.h"
#include "image/image_writer.h"
#include "text/engine_error.h"

#include <QFile>
#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr std::size_t kRunSectors = 512;
constexpr unsigned kAlign = 2;

// The end of the last sector any table or file uses; the descriptor's sector at least.
class UsedEnd : public WalkVisitor {
public:
    explicit UsedEnd(const LoadedImage& image) { note(image.rootSector, image.rootSize); }
    void onFile(const WalkEntry& e) override { note(e.entry.startSector, e.entry.fileSize); }
    void onDirectory(const WalkEntry& e) override { note(e.entry.startSector, e.entry.fileSize); }
    std::uint64_t sectors() const { return end_; }

private:
    void note(std::uint64_t start, std::uint64_t size)
    {
        if (size != 0)
            end_ = std::max(end_, start + (size + kSectorSize - 1) / kSectorSize);
    }
    std::uint64_t end_ = kDescriptorPos / kSectorSize + 1;
};

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// One output piece: unnamed (or under a hidden temporary name) until it is published.
class PieceFile {
public:
    PieceFile(const QByteArray& folder, const QString& shown, const MessageTable& m) : shown_(shown), m_(m)
    {
        fd_ = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            std::random_device rd;
            for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
                char name[64];
                std::snprintf(name, sizeof name, "/.zivu-convert-%08x", static_cast<unsigned>(rd()));
                temp_ = folder + name;
                fd_ = ::open(temp_.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd_ < 0 && errno != EEXIST)
                    break;
            }
            if (fd_ < 0)
                fail(errno);
        }
        buffer_.reserve(kBufferBytes);
    }
    ~PieceFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.isEmpty())
            ::unlink(temp_.constData());
    }
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    std::uint64_t size() const { return written_ + buffer_.size(); }
    void append(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const unsigned char*>(p);
        buffer_.insert(buffer_.end(), b, b + n);
        if (buffer_.size() >= kBufferBytes)
            flush();
    }
    void appendZeros(std::size_t n) { buffer_.insert(buffer_.end(), n, 0); }
    void writeAt(std::uint64_t pos, const void* p, std::size_t n)
    {
        flush();
        const auto* b = static_cast<const char*>(p);
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(fd_, b + done, n - done, static_cast<off_t>(pos + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail(w < 0 ? errno : EIO);
            done += static_cast<std::size_t>(w);
        }
    }
    void finish()
    {
        flush();
        if (::fsync(fd_) != 0)
            fail(errno);
    }
    // Gives the complete file its name; never replaces anything already there.
    int publish(const QByteArray& name)
    {
        if (temp_.isEmpty()) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            if (::linkat(AT_FDCWD, self, AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno != ENOENT)
                return errno;
            return ::linkat(fd_, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        if (::link(temp_.constData(), name.constData()) == 0) {
            ::unlink(temp_.constData());
        } else {
            // File systems without hard links: a rename that refuses an existing name.
            if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != EMLINK)
                return errno;
            if (::renameat2(AT_FDCWD, temp_.constData(), AT_FDCWD, name.constData(), RENAME_NOREPLACE) != 0)
                return errno;
        }
        temp_.clear();
        return 0;
    }
    int fd() const { return fd_; }

private:
    static constexpr std::size_t kBufferBytes = 4u << 20;
    [[noreturn]] void fail(int err) const { throw EngineError(m_.format("Str180", {shown_, errnoText(err)})); }
    void flush()
    {
        for (std::size_t done = 0; done < buffer_.size();) {
            const ssize_t w = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                       static_cast<off_t>(written_ + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail(w < 0 ? errno : EIO);
            done += static_cast<std::size_t>(w);
        }
        written_ += buffer_.size();
        buffer_.clear();
    }

    int fd_ = -1;
    QByteArray temp_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t written_ = 0;
    std::vector<unsigned char> buffer_;
};

// The stripped frame CSO stores for a sector: the block-size word and the block.
std::size_t csoPayload(const unsigned char* sector, unsigned char* out, std::size_t cap)
{
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    unsigned char frame[LZ4F_HEADER_SIZE_MAX + 2 * kSectorSize + 64];
    const std::size_t n = LZ4F_compressFrame(frame, sizeof frame, sector, kSectorSize, &prefs);
    if (LZ4F_isError(n) || n < 7 + 4 + 4 || n - 11 > cap)
        return 0;
    std::memcpy(out, frame + 7, n - 11);
    return n - 11;
}

class Writer {
public:
    Writer(const ConvertOptions& o, const QByteArray& folder, const QString& shown, const MessageTable& m,
           std::uint64_t sectors, std::uint64_t bytes)
        : o_(o), folder_(folder), shown_(shown), m_(m), sectors_(sectors), bytes_(bytes)
    {
        split_ = splitPoint(o);
    }

    void sector(std::uint64_t s, const unsigned char* data);
    void finish();
    std::vector<std::unique_ptr<PieceFile>>& pieces() { return pieces_; }

private:
    void openPiece();
    void closeCciPiece();

    const ConvertOptions& o_;
    QByteArray folder_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t sectors_, bytes_, split_ = 0;
    std::vector<std::unique_ptr<PieceFile>> pieces_;
    std::vector<std::uint32_t> index_;
    std::uint64_t pieceFirst_ = 0; // first sector of the CCI piece being written
    unsigned char blob_[LZ4F_HEADER_SIZE_MAX + 2 * kSectorSize + 64];
};

void Writer::openPiece()
{
    // More would be written than a reader of the set opens.
    if (pieces_.size() >= static_cast<std::size_t>(kMaxSetPieces))
        throw EngineError(m_.format("Str202", {shown_, QString::number(kMaxSetPieces)}));
    pieces_.push_back(std::make_unique<PieceFile>(folder_, shown_, m_));
    if (o_.format == ImageFormat::Cci) {
        index_.clear(); // CCI: an index in every piece; CSO: one for all, in the first
        pieces_.back()->appendZeros(32);
    } else if (o_.format == ImageFormat::Cso && pieces_.size() == 1) {
        pieces_.back()->appendZeros(24 + static_cast<std::size_t>(sectors_ + 1) * 4);
    }
}

void Writer::closeCciPiece()
{
    PieceFile& p = *pieces_.back();
    const std::uint64_t indexAt = p.size();
    index_.push_back(static_cast<std::uint32_t>(indexAt >> kAlign));
    std::vector<unsigned char> words(index_.size() * 4);
    for (std::size_t i = 0; i < index_.size(); ++i)
        put32(words.data() + i * 4, index_[i]);
    p.append(words.data(), words.size());
    const std::uint64_t sectorsHere = index_.size() - 1;
    const std::uint64_t end = std::min(bytes_, (pieceFirst_ + sectorsHere) * kSectorSize);
    unsigned char h[32] = {'C', 'C', 'I', 'M'};
    put32(h + 4, 32);
    put64(h + 8, end - pieceFirst_ * kSectorSize);
    put64(h + 16, indexAt);
    put32(h + 24, kSectorSize);
    h[28] = 1;
    h[29] = kAlign;
    p.writeAt(0, h, sizeof h);
    pieceFirst_ += sectorsHere;
}

void Writer::sector(std::uint64_t s, const unsigned char* data)
{
    if (pieces_.empty())
        openPiece();
    switch (o_.format) {
    case ImageFormat::Plain: {
        if (split_ != 0 && pieces_.back()->size() >= split_)
            openPiece();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSectorSize, bytes_ - s * kSectorSize));
        pieces_.back()->append(data, n);
        break;
    }
    case ImageFormat::Cci: {
        if (split_ != 0 && pieces_.back()->size() > split_) {
            closeCciPiece();
            openPiece();
        }
        PieceFile& p = *pieces_.back();
        const int c = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(blob_ + 1),
                                           static_cast<int>(kSectorSize), static_cast<int>(sizeof blob_ - 1));
        const std::size_t padded = (1 + static_cast<std::size_t>(c) + 3) / 4 * 4;
        if (c > 0 && padded < kSectorSize) {
            const std::size_t pad = padded - 1 - static_cast<std::size_t>(c);
            blob_[0] = static_cast<unsigned char>(pad);
            std::memset(blob_ + 1 + c, 0, pad);
            index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | 0x80000000u);
            p.append(blob_, padded);
        } else {
            index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign));
            p.append(data, kSectorSize);
        }
        break;
    }
    case ImageFormat::Cso: {
        if (split_ != 0 && pieces_.back()->size() > split_)
            openPiece();
        PieceFile& p = *pieces_.back();
        const std::size_t n = csoPayload(data, blob_, sizeof blob_);
        // As the format's writer does: a block saving 12 bytes or less is stored as it is.
        const bool lz4 = n != 0 && n + 12 < kSectorSize;
        index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | (lz4 ? 0x80000000u : 0));
        if (lz4) {
            p.append(blob_, n);
            p.appendZeros((4 - n % 4) % 4);
        } else {
            p.append(data, kSectorSize);
        }
        break;
    }
    }
}

void Writer::finish()
{
    if (pieces_.empty())
        openPiece();
    if (o_.format == ImageFormat::Cci)
        closeCciPiece();
    if (o_.format == ImageFormat::Cso) {
        index_.push_back(static_cast<std::uint32_t>(pieces_.back()->size() >> kAlign));
        std::vector<unsigned char> head(24 + index_.size() * 4);
        std::memcpy(head.data(), "CISO", 4);
        put32(head.data() + 4, 24);
        put64(head.data() + 8, bytes_);
        put32(head.data() + 16, kSectorSize);
        head[20] = 2;
        head[21] = kAlign;
        for (std::size_t i = 0; i < index_.size(); ++i)
            put32(head.data() + 24 + i * 4, index_[i]);
        pieces_.front()->writeAt(0, head.data(), head.size());
    }
    for (auto& p : pieces_)
        p->finish();
}

struct NameParts {
    QByteArray folder, stem, ext; // ext with its dot, or empty
    bool givenAsFirst = false;    // name.1.ext
};

NameParts splitName(const QByteArray& path)
{
    NameParts n;
    const qsizetype slash = path.lastIndexOf('/');
    n.folder = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    QByteArray base = slash < 0 ? path : path.mid(slash + 1);
    const qsizetype dot = base.lastIndexOf('.');
    if (dot > 0) {
        n.ext = base.mid(dot);
        base.truncate(dot);
    }
    if (base.endsWith(".1")) {
        base.chop(2);
        n.givenAsFirst = true;
    }
    n.stem = (slash < 0 ? QByteArray() : path.left(slash + 1)) + base;
    return n;
}

// Refuses a final name that exists: the source's own files above all.
void requireFree(const LoadedImage& source, const QByteArray& name, const MessageTable& m)
{
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return;
    const QString shown = QFile::decodeName(name);
    if (source.file->isPiece(st.st_dev, st.st_ino))
        throw EngineError(m.format("Str178", {shown}));
    // A link to the source is refused as such too, not only as an existing name.
    struct stat target {};
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &target) == 0 &&
        source.file->isPiece(target.st_dev, target.st_ino))
        throw EngineError(m.format("Str178", {shown}));
    throw EngineError(m.format("Str179", {shown}));
}

// The tree of an image as the packer takes it, the contents read from the image.
class TreeOfImage : public WalkVisitor {
public:
    explicit TreeOfImage(const LoadedImage& image) : image_(image)
    {
        root.isDir = true;
        root.sourcePath = image.file->path().toStdString();
        stack_.push_back(&root);
    }
    void onDirectory(const WalkEntry& e) override
    {
        stack_.back()->children.push_back(item(e, true));
        stack_.push_back(&stack_.back()->children.back());
    }
    void onLeave(const WalkEntry&) override { stack_.pop_back(); }
    void onFile(const WalkEntry& e) override { stack_.back()->children.push_back(item(e, false)); }
    PackItem root;

private:
    PackItem item(const WalkEntry& e, bool dir) const
    {
        PackItem i;
        i.name = e.entry.name;
        i.isDir = dir;
        i.sourcePath = e.path; // names it in messages
        if (!dir) {
            i.size = e.entry.fileSize;
            i.image = image_.file.get();
            i.imagePos = image_.offsetOf(e.entry.startSector);
        }
        return i;
    }
    const LoadedImage& image_;
    // Ancestors only: a vector is never grown while a pointer into it is held.
    std::vector<PackItem*> stack_;
};

} // namespace

std::uint64_t splitPoint(const ConvertOptions& o)
{
    std::uint64_t split = o.noSplit                      ? 0
                          : o.splitBytes != 0            ? o.splitBytes
                          : o.format == ImageFormat::Cci ? kCciSplitBytes
                          : o.format == ImageFormat::Cso ? kCsoSplitBytes
                                                         : 0;
    if (o.format == ImageFormat::Plain && split != 0)
        split = std::max<std::uint64_t>(kSectorSize, split / kSectorSize * kSectorSize);
    return split;
}

ImageFormat formatForName(const QString& name)
{
    if (name.endsWith(QStringLiteral(".cci"), Qt::CaseInsensitive))
        return ImageFormat::Cci;
    if (name.endsWith(QStringLiteral(".cso"), Qt::CaseInsensitive))
        return ImageFormat::Cso;
    return ImageFormat::Plain;
}

ConvertResult convertImage(const LoadedImage& source, const QByteArray& dstNative, const QString& dstShown,
                           const ConvertOptions& options, const MessageTable& messages)
{
    const NameParts parts = splitName(dstNative);
    if (options.rewrite) {
        requireFree(source, dstNative, messages);
        requireFree(source, parts.stem + ".1" + parts.ext, messages);
        requireFree(source, parts.stem + parts.ext, messages);
        TreeOfImage tree(source);
        walkTree(source, tree, messages);
        // Packed anew beside the output, unnamed, then written from there.
        const ScratchImage laid = writeScratchImage(tree.root, QFile::decodeName(dstNative), dstShown, messages,
                                                    options.stop);
        const LoadReport loaded = loadSource(laid.file, dstShown, messages);
        if (!loaded.image)
            throw EngineError(messages.format("Str181", {dstShown}));
        ConvertOptions again = options;
        again.rewrite = false;
        again.trim = false; // nothing to trim
        return convertImage(*loaded.image, dstNative, dstShown, again, messages);
    }
    auto pieceName = [&](std::size_t i) {
        return parts.stem + '.' + QByteArray::number(static_cast<qulonglong>(i + 1)) + parts.ext;
    };
    requireFree(source, dstNative, messages);
    requireFree(source, pieceName(0), messages);
    requireFree(source, parts.stem + parts.ext, messages);

    std::uint64_t bytes = source.length;
    if (options.trim) {
        UsedEnd used(source);
        walkTree(source, used, messages);
        bytes = std::min(bytes, used.sectors() * kSectorSize);
    }
    const std::uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;

    // A plain set's count is known now: refused before a byte is written.
    const std::uint64_t split = splitPoint(options);
    if (options.format == ImageFormat::Plain && split != 0 &&
        (bytes + split - 1) / split > static_cast<std::uint64_t>(kMaxSetPieces))
        throw EngineError(messages.format("Str202", {dstShown, QString::number(kMaxSetPieces)}));
    Writer writer(options, parts.folder, dstShown, messages, sectors, bytes);
    std::vector<unsigned char> run(kRunSectors * kSectorSize);
    for (std::uint64_t s = 0; s < sectors; s += kRunSectors) {
        if (options.stop && options.stop())
            throw WriteStopped{};
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRunSectors, sectors - s));
        const std::uint64_t want = std::min<std::uint64_t>(count * kSectorSize, bytes - s * kSectorSize);
        const std::size_t got = source.file->readAt(source.offsetOf(static_cast<std::uint32_t>(s)), run.data(),
                                                    static_cast<std::size_t>(want));
        if (got < want)
            throw EngineError(messages.format("Str170", {source.file->path(), QString::number(s + got / kSectorSize),
                                                         messages.MessageText("Str175")}));
        std::memset(run.data() + got, 0, run.size() - got);
        for (std::size_t i = 0; i < count; ++i)
            writer.sector(s + i, run.data() + i * kSectorSize);
    }
    writer.finish();
    // The sync of the pieces can take long: a stop asked during it still leaves nothing.
    if (options.stop && options.stop())
        throw WriteStopped{};

    auto& pieces = writer.pieces();
    ConvertResult result;
    result.sectors = sectors;
    std::vector<QByteArray> names;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        names.push_back(pieces.size() > 1 ? pieceName(i) : parts.givenAsFirst ? parts.stem + parts.ext : dstNative);
    for (const QByteArray& n : names)
        requireFree(source, n, messages);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (const int err = pieces[i]->publish(names[i])) {
            // What was named already goes again: a set is whole or absent.
            for (std::size_t j = 0; j < i; ++j)
                ::unlink(names[j].constData());
            throw EngineError(messages.format("Str180", {QFile::decodeName(names[i]), errnoText(err)}));
        }
        struct stat st {};
        if (::fstat(pieces[i]->fd(), &st) == 0)
            result.storedBytes += static_cast<std::uint64_t>(st.st_size);
        result.written << QFile::decodeName(names[i]);
    }
    return result;
}

} // namespace zivu
