// SPDX-License-Identifier: MIT
#include "image/image_file.h"

#include "image/compressed_image.h"
#include "image/piece_store.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QFile>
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
        throw EngineError(messages, QStringLiteral("Str57"), {shownPath, QString::fromLocal8Bit(std::strerror(err))});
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
        throw EngineError(messages, QStringLiteral("Str140"), {shownPath, messages.MessageText(kind)});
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
        for (const auto& p : pieces)
            ::close(p.fd);
    }
    std::vector<PieceStore::Piece> release() { return std::exchange(pieces, {}); }
};

} // namespace

std::shared_ptr<ImageFile> ImageFile::open(const QString& path, const MessageTable& messages)
{
    return openNative(QFile::encodeName(path), path, messages);
}

std::shared_ptr<ImageFile> ImageFile::openNative(const QByteArray& nativePath, const QString& shownPath,
                                                 const MessageTable& messages)
{
    PieceGuard guard;
    std::vector<std::pair<dev_t, ino_t>> ids;
    const OpenedPiece first = openPiece(nativePath, shownPath, messages);
    guard.pieces.push_back({first.fd, 0, static_cast<std::uint64_t>(first.st.st_size), shownPath});
    ids.emplace_back(first.st.st_dev, first.st.st_ino);

    const ImageKind kind = kindAt(first.fd);

    // name.1.iso (.cci, .cso): the pieces name.2.iso, name.3.iso ... follow while they exist.
    static const QRegularExpression setName(QStringLiteral("^(.*)\\.1\\.(iso|cci|cso)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = setName.match(QString::fromLocal8Bit(nativePath));
    const bool namedAsSet = m.hasMatch();
    if (namedAsSet) {
        const QByteArray stem = nativePath.left(nativePath.size() - 6);
        const QByteArray ext = nativePath.right(3);
        for (int k = 2;; ++k) {
            const QByteArray name = stem + '.' + QByteArray::number(k) + '.' + ext;
            struct stat st {};
            if (::stat(name.constData(), &st) != 0 && errno == ENOENT)
                break;
            // Read short, the set would lose its end without a word.
            if (k > kMaxSetPieces)
                throw EngineError(messages.format("Str201", {shownPath, QString::number(kMaxSetPieces)}));
            const QString shown = QFile::decodeName(name);
            const OpenedPiece p = openPiece(name, shown, messages);
            guard.pieces.push_back({p.fd, 0, static_cast<std::uint64_t>(p.st.st_size), shown});
            ids.emplace_back(p.st.st_dev, p.st.st_ino);
        }
    }
    const bool split = guard.pieces.size() > 1;
    auto store = std::make_unique<PieceStore>(guard.release(), messages);
    if (kind == ImageKind::Plain)
        return std::make_shared<StoredImage>(split ? ImageKind::Split : ImageKind::Plain, shownPath, messages,
                                             std::move(ids), std::move(store));
    return openCompressed(std::move(store), kind, first.fd, shownPath, messages, std::move(ids), namedAsSet);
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
        throw EngineError(messages, QStringLiteral("Str57"), {shownPath, QString::fromLocal8Bit(std::strerror(err))});
    }
    guard.pieces.push_back({p.fd, 0, static_cast<std::uint64_t>(p.st.st_size), shownPath});
    if (!S_ISREG(p.st.st_mode))
        throw EngineError(messages, QStringLiteral("Str140"), {shownPath, messages.MessageText("Str142")});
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
