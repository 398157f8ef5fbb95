#include "image/image_file.h"

#include "text/engine_error.h"
#include "text/message_table.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

ImageFile::ImageFile(int fd, QString path, std::uint64_t size, const MessageTable& messages)
    : fd_(fd), messages_(messages), path_(std::move(path)), size_(size) {}

ImageFile::~ImageFile() { ::close(fd_); }

std::shared_ptr<ImageFile> ImageFile::open(const QString& path, const MessageTable& messages)
{
    return openNative(QFile::encodeName(path), path, messages);
}

std::shared_ptr<ImageFile> ImageFile::openNative(const QByteArray& nativePath, const QString& shownPath,
                                                 const MessageTable& messages)
{
    auto fail = [&](int err) {
        throw EngineError(messages.format(
            "Str57", {shownPath, QString::fromLocal8Bit(std::strerror(err))}));
    };
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = ::open(nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode))
            fail(EISDIR);
        const char* kind = S_ISFIFO(st.st_mode) ? "Str141" : S_ISSOCK(st.st_mode) ? "Str143" : "Str142";
        throw EngineError(messages.format("Str140", {shownPath, messages.MessageText(kind)}));
    }
    // Reads of a regular file never block anyway; clearing the flag keeps them plain.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err);
    }
    return std::shared_ptr<ImageFile>(
        new ImageFile(fd, shownPath, static_cast<std::uint64_t>(st.st_size), messages));
}

std::size_t ImageFile::readAt(std::uint64_t pos, void* buf, std::size_t len) const
{
    std::size_t done = 0;
    auto* out = static_cast<unsigned char*>(buf);
    while (done < len) {
        const ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(pos + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EngineError(messages_.format(
                "Str69", {path_, QString::fromLocal8Bit(std::strerror(errno))}));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace zivu
