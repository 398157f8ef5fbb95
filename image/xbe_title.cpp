#include "image/xbe_title.h"

#include "image/byte_order.h"
#include "text/engine_error.h"

#include <QFile>
#include <cstring>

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

QByteArray encodeTitleField(const QString& text)
{
    if (static_cast<std::size_t>(text.size()) > kXbeTitleUnits)
        throw EngineError(QStringLiteral("A title holds at most %1 characters").arg(kXbeTitleUnits));
    QByteArray field(kXbeTitleBytes, '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        field[2 * i] = static_cast<char>(u & 0xFF);
        field[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return field;
}

QString ReadXbeTitle(const ImageFile& file, std::uint64_t partitionStart, std::uint64_t pos,
                     std::uint64_t fileSize)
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

void WriteXbeTitle(const QString& localPath, const QString& text, const MessageTable& messages)
{
    const QByteArray field = encodeTitleField(text);
    QFile f(localPath);
    if (!f.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
        throw EngineError(messages.format("Str67", {localPath, f.errorString()}));
    const QByteArray header = f.read(kXbeHeaderNeeded);
    const auto offset = xbeTitleFieldOffset(reinterpret_cast<const unsigned char*>(header.constData()),
                                            static_cast<std::size_t>(header.size()),
                                            static_cast<std::uint64_t>(f.size()));
    if (!offset)
        throw EngineError(messages.format("Str66", {localPath}));
    if (!f.seek(static_cast<qint64>(*offset)) || f.write(field) != field.size() || !f.flush())
        throw EngineError(messages.format("Str67", {localPath, f.errorString()}));
    f.close();
    if (f.error() != QFileDevice::NoError)
        throw EngineError(messages.format("Str67", {localPath, f.errorString()}));
}

} // namespace zivu
