// SPDX-License-Identifier: MIT
#include "image/image_file.h"

#include "image/compressed_image.h"
#include "image/piece_store.h"
#include "os/errno_text.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

ImageFile::ImageFile(ImageKind kind, int fd, QString path, std::uint64_t size, const MessageTable& messages,
                     std::vector<std::pair<dev_t, ino_t>> ids)
    : messages_(messages), kind_(kind), fd_(fd), path_(std::move(path)), size_(size), pieceIds_(std::move(ids))
{}

ImageFile::~ImageFile() = default;

QString imageBaseName(const QString& path)
{
    // A piece: Deep.1.iso, or Deep.2.iso beside a Deep.1.iso (Halo.2.iso alone is a game).
    static const QRegularExpression piece(QStringLiteral("^(.*)\\.([1-9][0-9]{0,8})\\.(iso|xiso|cci|cso)$"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QFileInfo info(path);
    const QRegularExpressionMatch m = piece.match(info.fileName());
    if (m.hasMatch() && !m.captured(1).isEmpty() &&
        (m.captured(2) == u"1" ||
         QFileInfo::exists(info.dir().filePath(m.captured(1) + QStringLiteral(".1.") + m.captured(3)))))
        return m.captured(1);
    return info.completeBaseName();
}

bool ImageFile::isPiece(dev_t dev, ino_t ino) const
{
    for (const auto& id : pieceIds_) {
        if (id.first == dev && id.second == ino)
            return true;
    }
    return false;
}

namespace {

// A plain file or a split set: the pieces' bytes are the image's.
class StoredImage final : public ImageFile {
public:
    StoredImage(ImageKind kind, const QString& shown, const MessageTable& m, std::vector<std::pair<dev_t, ino_t>> ids,
                std::unique_ptr<PieceStore> store)
        : ImageFile(kind, store->pieces().front().fd, shown, store->size(), m, std::move(ids)), store_(std::move(store))
    {}
    std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const override
    {
        return store_->readAt(pos, buf, len);
    }

private:
    std::unique_ptr<PieceStore> store_;
};

struct OpenedPiece {
    int fd = -1;
    struct stat st {};
};

OpenedPiece openPiece(const QByteArray& nativePath, const QString& shownPath, const MessageTable& messages)
{
    auto fail = [&](int err) {
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str57"), {shownPath, errnoText(err)});
    };
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    OpenedPiece p;
    p.fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (p.fd < 0)
        fail(errno);
    if (::fstat(p.fd, &p.st) != 0) {
        const int err = errno;
        ::close(p.fd);
        fail(err);
    }
    if (!S_ISREG(p.st.st_mode)) {
        ::close(p.fd);
        if (S_ISDIR(p.st.st_mode))
            fail(EISDIR);
        const char* kind = S_ISFIFO(p.st.st_mode) ? "Str141" : S_ISSOCK(p.st.st_mode) ? "Str143" : "Str142";
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str140"),
                          {shownPath, messages.MessageText(kind)});
    }
    // Reads of a regular file never block anyway; clearing the flag keeps them plain.
    const int flags = ::fcntl(p.fd, F_GETFL);
    if (flags < 0 || ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(p.fd);
        fail(err);
    }
    return p;
}

ImageKind kindOf(const unsigned char* magic, std::size_t got)
{
    if (got >= 4 && std::memcmp(magic, "CCIM", 4) == 0)
        return ImageKind::Cci;
    if (got >= 4 && std::memcmp(magic, "CISO", 4) == 0)
        return ImageKind::Cso;
    return ImageKind::Plain;
}

// The kind the first bytes of the file open at fd name.
ImageKind kindAt(int fd)
{
    unsigned char magic[4];
    ssize_t got;
    do {
        got = ::pread(fd, magic, sizeof magic, 0);
    } while (got < 0 && errno == EINTR);
    return kindOf(magic, got < 0 ? 0 : static_cast<std::size_t>(got));
}

// The descriptors of pieces not handed to a store yet.
struct PieceGuard {
    std::vector<PieceStore::Piece> pieces;
    ~PieceGuard()
    {
        for (const auto& p : pieces) {
            if (p.fd >= 0)
                ::close(p.fd);
        }
    }
    std::vector<PieceStore::Piece> release() { return std::exchange(pieces, {}); }
};

} // namespace

std::shared_ptr<ImageFile> ImageFile::open(const QString& path, const MessageTable& messages)
{
    return openNative(QFile::encodeName(path), path, messages);
}

namespace {

bool exists(const QByteArray& name)
{
    struct stat st {};
    return ::stat(name.constData(), &st) == 0 || errno != ENOENT;
}

// A set's pieces before the last have the first one's size, in whole sectors: any other
// size would shift every byte after it.
void checkPlainSet(const std::vector<PieceStore::Piece>& pieces, const MessageTable& m)
{
    const PieceStore::Piece& first = pieces.front();
    if (first.size % kSectorSize != 0 || first.size == 0)
        throw EngineError(ErrorKind::SetIncomplete, m, QStringLiteral("Str241"),
                          {first.shownPath, QString::number(first.size)});
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const PieceStore::Piece& p = pieces[i];
        if (i + 1 < pieces.size() && p.size != first.size)
            throw EngineError(ErrorKind::SetIncomplete, m, QStringLiteral("Str240"),
                              {p.shownPath, QString::number(p.size), first.shownPath, QString::number(first.size)});
    }
}

// The name a set opens from, and what the names of its pieces are made of.
struct SetName {
    QByteArray firstNative;
    QString firstShown;
    QByteArray stem, ext;
    bool namedAsSet = false;

    QByteArray pieceName(int k) const { return stem + '.' + QByteArray::number(k) + '.' + ext; }
};

// name.N.iso (.xiso, .cci, .cso) is a piece of a set: the set opens from name.1.ext, and
// name.2.ext, name.3.ext ... follow while they exist. A name.N.ext without a name.1.ext
// beside it is an image of its own ("Halo.2.iso").
SetName setNameOf(const QByteArray& nativePath, const QString& shownPath)
{
    static const QRegularExpression setName(QStringLiteral("^(.*)\\.([1-9][0-9]{0,8})\\.(iso|xiso|cci|cso)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    SetName s;
    s.firstNative = nativePath;
    s.firstShown = shownPath;
    const QRegularExpressionMatch m = setName.match(QFile::decodeName(nativePath));
    if (!m.hasMatch())
        return s;
    s.ext = nativePath.mid(nativePath.lastIndexOf('.') + 1);
    const QByteArray rest = nativePath.left(nativePath.lastIndexOf('.'));
    s.stem = rest.left(rest.lastIndexOf('.'));
    const QByteArray one = s.pieceName(1);
    if (m.captured(2) == u"1") {
        s.namedAsSet = true;
    } else if (exists(one)) {
        s.namedAsSet = true;
        s.firstNative = one;
        const QRegularExpressionMatch shown = setName.match(shownPath);
        s.firstShown = shown.hasMatch() ? shown.captured(1) + QStringLiteral(".1.") + shown.captured(3)
                                        : QFile::decodeName(one);
    }
    return s;
}

// The pieces opened so far and who they are.
struct OpenedSet {
    PieceGuard guard;
    std::vector<std::pair<dev_t, ino_t>> ids;

    void add(const OpenedPiece& o, const QString& shown, const QByteArray& native)
    {
        PieceStore::Piece p;
        p.fd = o.fd;
        p.size = static_cast<std::uint64_t>(o.st.st_size);
        p.shownPath = shown;
        p.nativePath = native;
        p.dev = o.st.st_dev;
        p.ino = o.st.st_ino;
        // Measured now, opened again when read: a long set holds few descriptors.
        if (guard.pieces.size() > PieceStore::kOpenPieces) {
            ::close(p.fd);
            p.fd = -1;
        }
        guard.pieces.push_back(p);
        ids.emplace_back(o.st.st_dev, o.st.st_ino);
    }
};

// name.2.ext, name.3.ext ... while they exist.
void openLaterPieces(OpenedSet& set, const SetName& name, const MessageTable& messages)
{
    for (int k = 2;; ++k) {
        const QByteArray piece = name.pieceName(k);
        if (!exists(piece)) {
            // A gap would end the set early without a word.
            for (int later = k + 1; later <= k + 2; ++later) {
                if (exists(name.pieceName(later)))
                    throw EngineError(ErrorKind::SetIncomplete, messages, QStringLiteral("Str177"),
                                      {name.firstShown, QString::number(k)});
            }
            return;
        }
        const QString shown = QFile::decodeName(piece);
        set.add(openPiece(piece, shown, messages), shown, piece);
    }
}

} // namespace

std::shared_ptr<ImageFile> ImageFile::openNative(const QByteArray& nativePath, const QString& shownPath,
                                                 const MessageTable& messages)
{
    const SetName name = setNameOf(nativePath, shownPath);
    OpenedSet set;
    const OpenedPiece first = openPiece(name.firstNative, name.firstShown, messages);
    set.add(first, name.firstShown, name.firstNative);
    const ImageKind kind = kindAt(first.fd);
    if (name.namedAsSet)
        openLaterPieces(set, name, messages);

    const bool split = set.guard.pieces.size() > 1;
    if (kind == ImageKind::Plain && split)
        checkPlainSet(set.guard.pieces, messages);
    auto store = std::make_unique<PieceStore>(set.guard.release(), messages);
    if (kind == ImageKind::Plain)
        return std::make_shared<StoredImage>(split ? ImageKind::Split : ImageKind::Plain, name.firstShown, messages,
                                             std::move(set.ids), std::move(store));
    return openCompressed(std::move(store), kind, first.fd, name.firstShown, messages, std::move(set.ids),
                          name.namedAsSet);
}

std::shared_ptr<ImageFile> ImageFile::fromDescriptor(int fd, const QString& shownPath, const MessageTable& messages)
{
    PieceGuard guard;
    OpenedPiece p;
    p.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (p.fd < 0 || ::fstat(p.fd, &p.st) != 0) {
        const int err = errno;
        if (p.fd >= 0)
            ::close(p.fd);
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str57"), {shownPath, errnoText(err)});
    }
    {
        PieceStore::Piece piece;
        piece.fd = p.fd;
        piece.size = static_cast<std::uint64_t>(p.st.st_size);
        piece.shownPath = shownPath;
        guard.pieces.push_back(piece);
    }
    if (!S_ISREG(p.st.st_mode))
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str140"),
                          {shownPath, messages.MessageText("Str142")});
    std::vector<std::pair<dev_t, ino_t>> ids{{p.st.st_dev, p.st.st_ino}};
    const ImageKind kind = kindAt(p.fd);
    auto store = std::make_unique<PieceStore>(guard.release(), messages);
    if (kind == ImageKind::Plain)
        return std::make_shared<StoredImage>(ImageKind::Plain, shownPath, messages, std::move(ids), std::move(store));
    return openCompressed(std::move(store), kind, p.fd, shownPath, messages, std::move(ids), false);
}

std::shared_ptr<ImageFile> ImageFile::fromBytes(std::vector<unsigned char> bytes, const QString& shownPath,
                                                const MessageTable& messages)
{
    const ImageKind kind = kindOf(bytes.data(), bytes.size());
    auto store = std::make_unique<PieceStore>(std::move(bytes), shownPath, messages);
    if (kind == ImageKind::Plain)
        return std::make_shared<StoredImage>(ImageKind::Plain, shownPath, messages,
                                             std::vector<std::pair<dev_t, ino_t>>{}, std::move(store));
    return openCompressed(std::move(store), kind, -1, shownPath, messages, {}, false);
}

} // namespace zivu
