// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include "text/message_table.h"
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zivu {

constexpr std::uint64_t kSectorSize = 2048;
// FAT32 and the console's file system hold files below 4 GiB: no piece written reaches it.
constexpr std::uint64_t kMaxPieceBytes = 0xFFFFFFFFull;

enum class ImageKind { Plain, Split, Cci, Cso };

// Block-device layer: the bytes of an image, whatever holds them (one plain file, a split
// set, a compressed container). Every read says where it reads, so any number of readers
// (and threads) can share one handle. Sizes and positions are those of the image as read,
// not of the files on disk.
// The name of an image without its folder and extension, and without the piece number of a
// set: Deep.iso and Deep.1.iso give Deep.
QString imageBaseName(const QString& path);

class ImageFile {
public:
    // Finds the kind from the header and the name (any piece name.N.iso, .xiso, .cci or .cso
    // of a set opens the whole set from name.1.ext). Throws EngineError (Str57) when a file
    // cannot be opened, for a set whose pieces do not fit together (Str177, Str240, Str241),
    // and for a header or index it cannot read safely (Str170, Str176, Str242, Str243).
    // The table words read errors later too, so it must outlive the file.
    static std::shared_ptr<ImageFile> open(const QString& path, const MessageTable& messages = MessageTable::builtIn());
    // The same for a path as file-system bytes (a name that is not valid UTF-8 opens too);
    // shownPath is what messages call it. Anything but a regular file is refused (Str140)
    // without blocking: a FIFO or a device never hangs the open.
    static std::shared_ptr<ImageFile> openNative(const QByteArray& nativePath, const QString& shownPath,
                                                 const MessageTable& messages = MessageTable::builtIn());
    // A file open already, of any kind but split: one without a name, which is then read
    // through a copy of fd. Refused like openNative when it is not a regular file.
    static std::shared_ptr<ImageFile> fromDescriptor(int fd, const QString& shownPath,
                                                     const MessageTable& messages = MessageTable::builtIn());
    // An image held in memory (the fuzzer's), of any kind but split.
    static std::shared_ptr<ImageFile> fromBytes(std::vector<unsigned char> bytes, const QString& shownPath,
                                                const MessageTable& messages = MessageTable::builtIn());
    virtual ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const QString& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    ImageKind kind() const { return kind_; }
    // The first file's descriptor (-1 in memory): tells the image apart from other files.
    int fd() const { return fd_; }
    // A descriptor whose bytes are the image's own, for kernel copies; -1 unless plain.
    int directFd() const { return kind_ == ImageKind::Plain ? fd_ : -1; }
    // Device and inode of every file the image is read from.
    const std::vector<std::pair<dev_t, ino_t>>& pieceIds() const { return pieceIds_; }
    bool isPiece(dev_t dev, ino_t ino) const;

    // Reads up to len bytes at pos; fewer only at the end of the image (or of what a compressed
    // image stores of it). Throws EngineError on
    // I/O errors and on damaged compressed data (naming the sector).
    virtual std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const = 0;

protected:
    ImageFile(ImageKind kind, int fd, QString path, std::uint64_t size, const MessageTable& messages,
              std::vector<std::pair<dev_t, ino_t>> ids);
    const MessageTable& messages_;

private:
    ImageKind kind_;
    int fd_;
    QString path_;
    std::uint64_t size_;
    std::vector<std::pair<dev_t, ino_t>> pieceIds_;
};

} // namespace zivu
