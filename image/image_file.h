#pragma once

#include <QByteArray>
#include <QString>
#include "text/message_table.h"
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zivu {

constexpr std::uint64_t kSectorSize = 2048;

// Block-device layer: an image opened read-only; every read says where it reads, so
// any number of readers (and threads) can share one handle.
class ImageFile {
public:
    // Throws EngineError (Str57) when the file cannot be opened.
    // The table words read errors later too, so it must outlive the file.
    static std::shared_ptr<ImageFile> open(const QString& path,
                                           const MessageTable& messages = MessageTable::builtIn());
    // The same for a path as file-system bytes (a name that is not valid UTF-8 opens too);
    // shownPath is what messages call it. Anything but a regular file is refused (Str140)
    // without blocking: a FIFO or a device never hangs the open.
    static std::shared_ptr<ImageFile> openNative(const QByteArray& nativePath, const QString& shownPath,
                                                 const MessageTable& messages = MessageTable::builtIn());
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    const QString& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }

    // Reads up to len bytes at pos; fewer only at the end of the file. Throws on I/O errors.
    std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const;

private:
    ImageFile(int fd, QString path, std::uint64_t size, const MessageTable& messages);
    int fd_;
    const MessageTable& messages_;
    QString path_;
    std::uint64_t size_;
};

} // namespace zivu
