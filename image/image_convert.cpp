// SPDX-License-Identifier: MIT
#include "image/image_convert.h"

#include "image/byte_order.h"
#include "image/compress_pool.h"
#include "image/directory_walk.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/names.h"
#include "os/errno_text.h"
#include "os/unique_fd.h"
#include "os/unnamed_file.h"
#include "text/engine_error.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr std::size_t kRunSectors = 512;
constexpr unsigned kAlign = 2;

// The end of the last sector any table or file uses; the descriptor's sector at least. And
// the entry that reaches furthest, to name it when the source ends before it.
class UsedEnd : public WalkVisitor {
public:
    explicit UsedEnd(const LoadedImage& image) { note(image.rootSector, image.rootSize, {}); }
    void onFile(const WalkEntry& e) override { note(e.entry.startSector, e.entry.fileSize, e.path); }
    void onDirectory(const WalkEntry& e) override { note(e.entry.startSector, e.entry.fileSize, e.path); }
    std::uint64_t sectors() const { return end_; }
    std::uint64_t bytes() const { return bytes_; } // from the partition start
    const std::string& furthest() const { return furthest_; }

private:
    void note(std::uint64_t start, std::uint64_t size, const std::string& path)
    {
        if (size == 0)
            return;
        end_ = std::max(end_, start + (size + kSectorSize - 1) / kSectorSize);
        if (start * kSectorSize + size > bytes_) {
            bytes_ = start * kSectorSize + size;
            furthest_ = path.empty() ? std::string("/") : path;
        }
    }
    std::uint64_t end_ = kDescriptorPos / kSectorSize + 1;
    std::uint64_t bytes_ = 0;
    std::string furthest_;
};

// One output piece: it has no name until it is published.
class PieceFile {
public:
    PieceFile(const QByteArray& folder, const QString& shown, const MessageTable& m) : shown_(shown), m_(m)
    {
        dir_.reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_)
            fail(errno);
        file_ = UnnamedFile::createIn(dir_.get());
        if (!file_.open())
            fail(file_.error());
        buffer_.reserve(kBufferBytes);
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
    void appendZeros(std::size_t n)
    {
        // A CSO index of a whole disc is many MiB: never all of it in the buffer at once.
        while (n > 0) {
            const std::size_t step = std::min(n, kBufferBytes);
            buffer_.insert(buffer_.end(), step, 0);
            n -= step;
            if (buffer_.size() >= kBufferBytes)
                flush();
        }
    }
    void writeAt(std::uint64_t pos, const void* p, std::size_t n)
    {
        flush();
        const auto* b = static_cast<const char*>(p);
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(fd(), b + done, n - done, static_cast<off_t>(pos + done));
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
        if (::fsync(fd()) != 0)
            fail(errno);
    }
    // Gives the complete file its name in its folder (name is a path into that folder);
    // never replaces anything already there.
    int publish(const QByteArray& name) { return file_.linkAs(name.mid(name.lastIndexOf('/') + 1)); }
    int fd() const { return file_.fd(); }

private:
    static constexpr std::size_t kBufferBytes = 4u << 20;
    [[noreturn]] void fail(int err) const
    {
        throw EngineError(ErrorKind::LocalIo, m_, QStringLiteral("Str180"), {shown_, errnoText(err)});
    }
    void flush()
    {
        for (std::size_t done = 0; done < buffer_.size();) {
            const ssize_t w = ::pwrite(fd(), buffer_.data() + done, buffer_.size() - done,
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

    UniqueFd dir_; // outlives file_
    UnnamedFile file_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t written_ = 0;
    std::vector<unsigned char> buffer_;
};

// Lays the stored sectors out in pieces, in order: no piece passes the split size with all
// it holds (header, index, padding), and none reaches 4 GiB.
class Writer {
public:
    Writer(const ConvertOptions& o, const QByteArray& folder, const QString& shown, const MessageTable& m,
           std::uint64_t sectors, std::uint64_t bytes)
        : o_(o), folder_(folder), shown_(shown), m_(m), sectors_(sectors), bytes_(bytes)
    {
        split_ = splitPoint(o);
        cap_ = split_ != 0 ? split_ : kMaxPieceBytes;
    }

    void sector(const unsigned char* stored, const StoredSector& s);
    void plain(const unsigned char* data, std::size_t n);
    void finish();
    std::vector<std::unique_ptr<PieceFile>>& pieces() { return pieces_; }
    std::uint64_t sectorsWritten() const { return written_; }
    // The bytes each piece should hold, as laid out.
    const std::vector<std::uint64_t>& pieceBytes() const { return pieceBytes_; }

private:
    void openPiece();
    void closePiece();
    [[noreturn]] void tooSmall() const
    {
        if (split_ == 0)
            throw EngineError(ErrorKind::TooLarge, m_, QStringLiteral("Str249"), {shown_});
        throw EngineError(ErrorKind::Usage, m_, QStringLiteral("Str248"), {shown_, QString::number(split_)});
    }
    // A CSO piece ends padded with zeros to a multiple of 0x400, by 1 to 0x400 bytes.
    static std::uint64_t csoPadded(std::uint64_t end) { return (end & ~std::uint64_t{0x3FF}) + 0x400; }

    const ConvertOptions& o_;
    QByteArray folder_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t sectors_, bytes_, split_ = 0, cap_ = 0;
    std::vector<std::unique_ptr<PieceFile>> pieces_;
    std::vector<std::uint64_t> pieceBytes_;
    std::vector<std::uint32_t> index_;
    std::uint64_t pieceFirst_ = 0; // first sector of the piece being written
    std::uint64_t written_ = 0;    // sectors
};

void Writer::openPiece()
{
    pieces_.push_back(std::make_unique<PieceFile>(folder_, shown_, m_));
    // Reserved whole: a growing vector would hold up to twice a disc's index for a moment.
    if (o_.format == ImageFormat::Cci) {
        index_.clear(); // CCI: an index in every piece; CSO: one for all, in the first
        index_.shrink_to_fit();
        index_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sectors_ - written_, cap_ / 4) +
                                                1)); // 4 index bytes a sector at least
        pieces_.back()->appendZeros(32);
    } else if (o_.format == ImageFormat::Cso && pieces_.size() == 1) {
        index_.reserve(static_cast<std::size_t>(sectors_ + 1));
        pieces_.back()->appendZeros(24 + static_cast<std::size_t>(sectors_ + 1) * 4);
    }
    pieceFirst_ = written_;
}

void Writer::closePiece()
{
    PieceFile& p = *pieces_.back();
    if (o_.format == ImageFormat::Cci) {
        const std::uint64_t indexAt = p.size();
        index_.push_back(static_cast<std::uint32_t>(indexAt >> kAlign));
        unsigned char words[4096];
        for (std::size_t i = 0; i < index_.size();) {
            const std::size_t n = std::min<std::size_t>(index_.size() - i, sizeof words / 4);
            for (std::size_t k = 0; k < n; ++k)
                put32(words + k * 4, index_[i + k]);
            p.append(words, n * 4);
            i += n;
        }
        const std::uint64_t sectorsHere = index_.size() - 1;
        unsigned char h[32] = {'C', 'C', 'I', 'M'};
        put32(h + 4, 32);
        put64(h + 8, sectorsHere * kSectorSize);
        put64(h + 16, indexAt);
        put32(h + 24, kSectorSize);
        h[28] = 1;
        h[29] = kAlign;
        p.writeAt(0, h, sizeof h);
    } else if (o_.format == ImageFormat::Cso) {
        p.appendZeros(static_cast<std::size_t>(csoPadded(p.size()) - p.size()));
    }
    pieceBytes_.push_back(p.size());
}

void Writer::plain(const unsigned char* data, std::size_t n)
{
    if (pieces_.empty())
        openPiece();
    if (split_ != 0 && pieces_.back()->size() + kSectorSize > split_) {
        closePiece();
        openPiece();
    }
    pieces_.back()->append(data, n);
    ++written_;
}

void Writer::sector(const unsigned char* stored, const StoredSector& s)
{
    if (pieces_.empty())
        openPiece();
    if (o_.format == ImageFormat::Cci) {
        // Its header, its blobs and this one, and an index word for each and the end.
        const auto fits = [&] { return pieces_.back()->size() + s.len + (index_.size() + 2) * 4 <= cap_; };
        if (!fits()) {
            if (index_.empty())
                tooSmall();
            closePiece();
            openPiece();
            if (!fits())
                tooSmall();
        }
        PieceFile& p = *pieces_.back();
        index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | (s.lz4 ? 0x80000000u : 0));
        p.append(stored, s.len);
    } else {
        // As the console's compressor: each block starts on the alignment, the piece is
        // padded at its end.
        const auto alignedEnd = [&] {
            const std::uint64_t at = pieces_.back()->size();
            return (at + 3) / 4 * 4;
        };
        if (csoPadded(alignedEnd() + s.len) > cap_) {
            if (written_ == pieceFirst_)
                tooSmall();
            closePiece();
            openPiece();
            if (csoPadded(s.len) > cap_)
                tooSmall();
        }
        PieceFile& p = *pieces_.back();
        p.appendZeros(static_cast<std::size_t>(alignedEnd() - p.size()));
        index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | (s.lz4 ? 0x80000000u : 0));
        p.append(stored, s.len);
    }
    ++written_;
}

void Writer::finish()
{
    if (pieces_.empty())
        openPiece();
    if (o_.format == ImageFormat::Cso) {
        // The end word: at or past the last block's end, which readers take from the block.
        index_.push_back(static_cast<std::uint32_t>((pieces_.back()->size() + 3) >> kAlign));
        closePiece();
        unsigned char head[24] = {'C', 'I', 'S', 'O'};
        put32(head + 4, 24);
        put64(head + 8, written_ * kSectorSize);
        put32(head + 16, kSectorSize);
        head[20] = 2;
        head[21] = kAlign;
        pieces_.front()->writeAt(0, head, sizeof head);
        std::vector<unsigned char> words;
        for (std::size_t i = 0; i < index_.size();) {
            const std::size_t n = std::min<std::size_t>(index_.size() - i, 256 * 1024);
            words.resize(n * 4);
            for (std::size_t k = 0; k < n; ++k)
                put32(words.data() + k * 4, index_[i + k]);
            pieces_.front()->writeAt(24 + i * 4, words.data(), words.size());
            i += n;
        }
    } else {
        closePiece();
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
        throw EngineError(ErrorKind::Usage, m, QStringLiteral("Str178"), {shown});
    // A link to the source is refused as such too, not only as an existing name.
    struct stat target {};
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &target) == 0 &&
        source.file->isPiece(target.st_dev, target.st_ino))
        throw EngineError(ErrorKind::Usage, m, QStringLiteral("Str178"), {shown});
    throw EngineError(ErrorKind::Usage, m, QStringLiteral("Str179"), {shown});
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

namespace {

[[noreturn]] void refuseName(const QString& dstShown, const MessageTable& messages)
{
    throw EngineError(ErrorKind::Usage, messages, QStringLiteral("Str247"), {dstShown});
}

void checkStop(const ConvertOptions& options)
{
    if (options.stop && options.stop())
        throw WriteStopped{};
}

QByteArray pieceName(const NameParts& parts, std::size_t i)
{
    return parts.stem + '.' + QByteArray::number(static_cast<qulonglong>(i + 1)) + parts.ext;
}

// Pieces are read back only with an image's extension: .1 alone names nothing.
bool hasSetExtension(const NameParts& parts)
{
    static const char* const kSetExtensions[] = {".iso", ".xiso", ".cci", ".cso"};
    return std::any_of(std::begin(kSetExtensions), std::end(kSetExtensions),
                       [&](const char* e) { return parts.ext.compare(QByteArray(e), Qt::CaseInsensitive) == 0; });
}

// The tree is packed anew beside the output, unnamed, and converted from there.
ConvertResult convertRewritten(const LoadedImage& source, const QByteArray& dstNative, const QString& dstShown,
                               const NameParts& parts, const ConvertOptions& options, const MessageTable& messages)
{
    requireFree(source, dstNative, messages);
    requireFree(source, parts.stem + ".1" + parts.ext, messages);
    requireFree(source, parts.stem + parts.ext, messages);
    TreeOfImage tree(source);
    walkTree(source, tree, messages);
    const ScratchImage laid = writeScratchImage(tree.root, QFile::decodeName(dstNative), dstShown, messages,
                                                options.stop);
    const LoadReport loaded = loadSource(laid.file, dstShown, messages);
    if (!loaded.image)
        throw EngineError(ErrorKind::NotAnImage, messages, QStringLiteral("Str181"), {dstShown});
    ConvertOptions again = options;
    again.rewrite = false;
    again.trim = false; // nothing to trim
    return convertImage(*loaded.image, dstNative, dstShown, again, messages);
}

// The bytes of the partition to write. Every table and file must lie inside the source,
// or the image written would be short.
std::uint64_t bytesToWrite(const LoadedImage& source, const ConvertOptions& options, const MessageTable& messages)
{
    UsedEnd used(source);
    walkTree(source, used, messages);
    if (used.bytes() > source.length)
        throw EngineError(ErrorKind::Damaged, messages, QStringLiteral("Str244"),
                          {source.file->path(), QString::number(source.partitionStart + source.length),
                           showName(used.furthest()), QString::number(source.partitionStart + used.bytes())});
    if (options.trim)
        return std::min(source.length, used.sectors() * kSectorSize);
    return source.length;
}

// Reads runs of whole sectors of the partition, up to its first `bytes`.
struct SectorReader {
    const LoadedImage& source;
    std::uint64_t bytes;
    const MessageTable& messages;

    void read(std::uint64_t s, std::size_t count, unsigned char* into) const
    {
        const std::uint64_t want = std::min<std::uint64_t>(count * kSectorSize, bytes - s * kSectorSize);
        const std::size_t got = source.file->readAt(source.offsetOf(static_cast<std::uint32_t>(s)), into,
                                                    static_cast<std::size_t>(want));
        if (got < want)
            throw EngineError(
                ErrorKind::Damaged, messages, QStringLiteral("Str170"),
                {source.file->path(), QString::number(s + got / kSectorSize), messages.MessageText("Str175")});
        // The last sector is written whole, padded with zeros.
        std::memset(into + got, 0, count * kSectorSize - got);
    }
};

void writePlainSectors(const SectorReader& reader, std::uint64_t sectors, const ConvertOptions& options, Writer& writer)
{
    std::vector<unsigned char> run(kRunSectors * kSectorSize);
    for (std::uint64_t s = 0; s < sectors; s += kRunSectors) {
        checkStop(options);
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kRunSectors, sectors - s));
        reader.read(s, count, run.data());
        for (std::size_t i = 0; i < count; ++i)
            writer.plain(run.data() + i * kSectorSize, kSectorSize);
    }
}

void writeCompressedSectors(const SectorReader& reader, std::uint64_t sectors, const ConvertOptions& options,
                            Writer& writer)
{
    CompressPool pool(options.format, options.fast);
    const auto writeOldest = [&] {
        SectorChunk& c = pool.oldest();
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.count; ++i) {
            writer.sector(c.out.data() + at, c.sectors[i]);
            at += c.sectors[i].len;
        }
        pool.recycle();
    };
    for (std::uint64_t s = 0; s < sectors; s += CompressPool::kChunkSectors) {
        checkStop(options);
        const std::size_t count = static_cast<std::size_t>(
            std::min<std::uint64_t>(CompressPool::kChunkSectors, sectors - s));
        std::unique_ptr<SectorChunk> c = pool.fresh();
        c->count = count;
        reader.read(s, count, c->in.data());
        pool.submit(std::move(c));
        while (pool.full())
            writeOldest();
    }
    while (!pool.empty())
        writeOldest();
}

// What was written must hold the whole image, to its last sector. The bytes stored.
std::uint64_t checkedStoredBytes(Writer& writer, std::uint64_t sectors, const QString& dstShown,
                                 const MessageTable& messages)
{
    auto& pieces = writer.pieces();
    std::uint64_t stored = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        struct stat st {};
        if (::fstat(pieces[i]->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != writer.pieceBytes()[i])
            throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str245"),
                              {dstShown, QString::number(st.st_size), QString::number(writer.pieceBytes()[i])});
        stored += static_cast<std::uint64_t>(st.st_size);
    }
    if (writer.sectorsWritten() != sectors)
        throw EngineError(
            ErrorKind::LocalIo, messages, QStringLiteral("Str245"),
            {dstShown, QString::number(writer.sectorsWritten() * kSectorSize), QString::number(sectors * kSectorSize)});
    return stored;
}

// CSO is named as the console's compressor names it: NAME.1.cso, also when alone.
std::vector<QByteArray> finalNames(const NameParts& parts, const QByteArray& dstNative, std::size_t count,
                                   ImageFormat format, bool setExtension)
{
    const bool numbered = count > 1 || (format == ImageFormat::Cso && setExtension);
    std::vector<QByteArray> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(numbered ? pieceName(parts, i) : parts.givenAsFirst ? parts.stem + parts.ext : dstNative);
    return names;
}

// Removes the names given so far, where they still name our pieces.
void takeBack(const std::vector<std::unique_ptr<PieceFile>>& pieces, const std::vector<QByteArray>& names,
              const std::vector<std::size_t>& named)
{
    for (const std::size_t j : named) {
        struct stat mine {
        }, there{};
        if (::fstat(pieces[j]->fd(), &mine) == 0 && ::lstat(names[j].constData(), &there) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            ::unlink(names[j].constData());
    }
}

// Every piece is complete before the first gets a name. The first is named last, so that a
// kill in between never leaves a first piece that opens as a shorter image; a stop or a
// failure in between takes back what was named.
void publishPieces(const std::vector<std::unique_ptr<PieceFile>>& pieces, const std::vector<QByteArray>& names,
                   const ConvertOptions& options, const MessageTable& messages)
{
    std::vector<std::size_t> named;
    for (std::size_t k = pieces.size(); k-- > 0;) {
        if (options.stop && options.stop()) {
            takeBack(pieces, names, named);
            throw WriteStopped{};
        }
        if (const int err = pieces[k]->publish(names[k])) {
            takeBack(pieces, names, named);
            throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str180"),
                              {QFile::decodeName(names[k]), errnoText(err)});
        }
        named.push_back(k);
    }
    if (options.stop && options.stop()) {
        takeBack(pieces, names, named);
        throw WriteStopped{};
    }
}

void syncFolder(const QByteArray& folder)
{
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

} // namespace

ConvertResult convertImage(const LoadedImage& source, const QByteArray& dstNative, const QString& dstShown,
                           const ConvertOptions& options, const MessageTable& messages)
{
    const NameParts parts = splitName(dstNative);
    if (options.rewrite)
        return convertRewritten(source, dstNative, dstShown, parts, options, messages);
    requireFree(source, dstNative, messages);
    requireFree(source, pieceName(parts, 0), messages);
    requireFree(source, parts.stem + parts.ext, messages);

    // A piece must stay below 4 GiB, where the console's file system and FAT32 end.
    if (options.splitBytes > kMaxPieceBytes && !options.noSplit)
        throw EngineError(ErrorKind::Usage, messages, QStringLiteral("Str246"), {QString::number(options.splitBytes)});

    const std::uint64_t bytes = bytesToWrite(source, options, messages);
    const std::uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    const std::uint64_t split = splitPoint(options);
    const bool setExtension = hasSetExtension(parts);
    if (!setExtension && options.format == ImageFormat::Plain && split != 0 && sectors * kSectorSize > split)
        refuseName(dstShown, messages);

    Writer writer(options, parts.folder, dstShown, messages, sectors, bytes);
    const SectorReader reader{source, bytes, messages};
    if (options.format == ImageFormat::Plain)
        writePlainSectors(reader, sectors, options, writer);
    else
        writeCompressedSectors(reader, sectors, options, writer);
    writer.finish();
    // The sync of the pieces can take long: a stop asked during it still leaves nothing.
    checkStop(options);

    ConvertResult result;
    result.sectors = sectors;
    result.storedBytes = checkedStoredBytes(writer, sectors, dstShown, messages);
    const auto& pieces = writer.pieces();
    if (!setExtension && pieces.size() > 1)
        refuseName(dstShown, messages);
    const std::vector<QByteArray> names = finalNames(parts, dstNative, pieces.size(), options.format, setExtension);
    for (const QByteArray& n : names)
        requireFree(source, n, messages);
    publishPieces(pieces, names, options, messages);
    syncFolder(parts.folder);
    for (const QByteArray& n : names)
        result.written << QFile::decodeName(n);
    return result;
}

} // namespace zivu
