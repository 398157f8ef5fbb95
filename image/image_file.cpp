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
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    auto fail = [&](int err) {
        throw EngineError(messages.format(
            "Str57", {path, QString::fromLocal8Bit(std::strerror(err))}));
    };
    if (fd < 0)
        fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        fail(err ? err : EINVAL);
    }
    return std::shared_ptr<ImageFile>(new ImageFile(fd, path, static_cast<std::uint64_t>(st.st_size), messages));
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
