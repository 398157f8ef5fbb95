// SPDX-License-Identifier: MIT
#include "image/xbe_title.h"

#include "image/byte_order.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {
constexpr std::size_t kBaseAddressAt = 0x104;
constexpr std::size_t kCertificateAddressAt = 0x118;
constexpr std::uint64_t kTitleInCertificate = 12;
} // namespace

std::optional<std::uint64_t> xbeTitleFieldOffset(const unsigned char* header, std::size_t headerLen,
                                                 std::uint64_t fileSize)
{
    if (headerLen < kXbeHeaderNeeded || fileSize < kXbeHeaderNeeded)
        return std::nullopt;
    const std::uint32_t base = le32(header + kBaseAddressAt);
    const std::uint32_t cert = le32(header + kCertificateAddressAt);
    if (cert < base)
        return std::nullopt;
    const std::uint64_t offset = static_cast<std::uint64_t>(cert - base) + kTitleInCertificate;
    if (offset + kXbeTitleBytes > fileSize)
        return std::nullopt;
    return offset;
}

QString decodeTitleField(const unsigned char* field)
{
    QString title;
    for (std::size_t i = 0; i < kXbeTitleUnits; ++i) {
        const char16_t unit = le16(field + 2 * i);
        if (unit != 0)
            title += QChar(unit);
    }
    return title;
}

QByteArray encodeTitleField(const QString& text, const MessageTable& messages)
{
    if (static_cast<std::size_t>(text.size()) > kXbeTitleUnits)
        throw EngineError(ErrorKind::TooLarge, messages, QStringLiteral("Str513"), {QString::number(kXbeTitleUnits)});
    QByteArray field(kXbeTitleBytes, '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        field[2 * i] = static_cast<char>(u & 0xFF);
        field[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return field;
}

QString ReadXbeTitle(const ImageFile& file, std::uint64_t partitionStart, std::uint64_t pos, std::uint64_t fileSize)
{
    unsigned char header[kXbeHeaderNeeded];
    const std::uint64_t at = partitionStart + pos;
    if (file.readAt(at, header, sizeof header) < sizeof header)
        return {};
    const auto offset = xbeTitleFieldOffset(header, sizeof header, fileSize);
    if (!offset)
        return {};
    unsigned char field[kXbeTitleBytes];
    if (file.readAt(at + *offset, field, sizeof field) < sizeof field)
        return {};
    return decodeTitleField(field);
}

void WriteXbeTitle(int fd, const QString& shownPath, const QString& text, const MessageTable& messages)
{
    const QByteArray field = encodeTitleField(text, messages);
    const auto failed = [&](int err) {
        return EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str67"), {shownPath, errnoText(err)});
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw failed(errno);
    unsigned char header[kXbeHeaderNeeded];
    ssize_t got;
    do {
        got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        throw failed(errno);
    const auto offset = xbeTitleFieldOffset(header, static_cast<std::size_t>(got),
                                            static_cast<std::uint64_t>(st.st_size));
    if (!offset)
        throw EngineError(ErrorKind::Damaged, messages, QStringLiteral("Str66"), {shownPath});
    for (qsizetype done = 0; done < field.size();) {
        const ssize_t n = ::pwrite(fd, field.constData() + done, static_cast<std::size_t>(field.size() - done),
                                   static_cast<off_t>(*offset + static_cast<std::uint64_t>(done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw failed(n < 0 ? errno : EIO);
        done += n;
    }
}

void WriteXbeTitle(const QByteArray& localPath, const QString& text, const MessageTable& messages)
{
    const QString shown = QFile::decodeName(localPath);
    const int fd = ::open(localPath.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str67"), {shown, errnoText(errno)});
    try {
        WriteXbeTitle(fd, shown, text, messages);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str67"), {shown, errnoText(errno)});
}

void WriteXbeTitle(const QString& localPath, const QString& text, const MessageTable& messages)
{
    WriteXbeTitle(QFile::encodeName(localPath), text, messages);
}

} // namespace zivu
