// SPDX-License-Identifier: MIT
#include "image/image_convert.h"

#include "image/compress_pool.h"
#include "image/directory_walk.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/names.h"
#include "image/piece_writer.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr std::size_t kRunSectors = 512;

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

void writePlainSectors(const SectorReader& reader, std::uint64_t sectors, const ConvertOptions& options,
                       PieceWriter& writer)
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
                            PieceWriter& writer)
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
std::uint64_t checkedStoredBytes(PieceWriter& writer, std::uint64_t sectors, const QString& dstShown,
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

    PieceWriter writer(options, parts.folder, dstShown, messages, sectors, bytes);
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
