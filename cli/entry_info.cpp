// SPDX-License-Identifier: MIT
#include "cli/entry_info.h"

#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "image/byte_order.h"
#include "image/dir_table.h"
#include "image/names.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstring>
#include <optional>

namespace zivu::cli {

namespace {

constexpr std::size_t kBaseAddressAt = 0x104;
constexpr std::size_t kCertificateAddressAt = 0x118;
// Certificate fields, from its start.
constexpr std::uint64_t kCertTitleId = 0x08;
constexpr std::uint64_t kCertTitle = 0x0C;
constexpr std::uint64_t kCertRegion = 0xA0;
constexpr std::uint64_t kCertVersion = 0xAC;
constexpr std::uint64_t kCertNeeded = 0xB0;

struct XbeCertificate {
    bool inFile = false; // the certificate lies inside the file
    QString title;
    std::uint32_t titleId = 0;
    std::uint32_t region = 0;
    std::uint32_t version = 0;
};

// What the entry's data holds of an XBE: nullopt when it does not start like one.
std::optional<XbeCertificate> readCertificate(const LoadedImage& image, const DirEntry& e)
{
    const std::uint64_t at = image.offsetOf(e.startSector);
    const auto readAll = [&](std::uint64_t pos, unsigned char* buf, std::size_t len) {
        std::size_t got = 0;
        while (got < len) {
            const std::size_t n = image.file->readAt(at + pos + got, buf + got, len - got);
            if (n == 0)
                return false;
            got += n;
        }
        return true;
    };
    unsigned char header[kXbeHeaderNeeded];
    if (e.fileSize < sizeof header || !readAll(0, header, sizeof header) || std::memcmp(header, "XBEH", 4) != 0)
        return std::nullopt;
    XbeCertificate c;
    const std::uint32_t base = le32(header + kBaseAddressAt);
    const std::uint32_t cert = le32(header + kCertificateAddressAt);
    if (cert < base || static_cast<std::uint64_t>(cert - base) + kCertNeeded > e.fileSize)
        return c;
    unsigned char fields[kCertNeeded];
    if (!readAll(cert - base, fields, sizeof fields))
        return c;
    c.inFile = true;
    c.title = decodeTitleField(fields + kCertTitle);
    c.titleId = le32(fields + kCertTitleId);
    c.region = le32(fields + kCertRegion);
    c.version = le32(fields + kCertVersion);
    return c;
}

QString hex32(std::uint32_t v)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

// The publisher's two letters and the game's number, as the title ID is usually written
// (0x4D530004 is MS-004); empty when the letters are not printable.
QString titleIdText(std::uint32_t id)
{
    const char a = static_cast<char>(id >> 24), b = static_cast<char>((id >> 16) & 0xFF);
    if (a < 0x21 || a > 0x7E || b < 0x21 || b > 0x7E)
        return {};
    return QStringLiteral("%1%2-%3").arg(QChar(a)).arg(QChar(b)).arg(id & 0xFFFF, 3, 10, QLatin1Char('0'));
}

QStringList attributeNames(std::uint8_t a)
{
    static const std::pair<std::uint8_t, const char*> kNames[] = {
        {0x01, "read-only"}, {0x02, "hidden"}, {0x04, "system"}, {0x10, "folder"}, {0x20, "archive"}, {0x80, "normal"},
    };
    QStringList names;
    std::uint8_t rest = a;
    for (const auto& [bit, name] : kNames)
        if (a & bit) {
            names << QString::fromLatin1(name);
            rest &= static_cast<std::uint8_t>(~bit);
        }
    for (int bit = 0; bit < 8; ++bit)
        if (rest & (1u << bit))
            names << QStringLiteral("0x%1").arg(1u << bit, 2, 16, QLatin1Char('0'));
    return names;
}

QStringList regionNames(std::uint32_t r)
{
    static const std::pair<std::uint32_t, const char*> kNames[] = {
        {0x00000001, "North America"},
        {0x00000002, "Japan"},
        {0x00000004, "rest of world"},
        {0x80000000, "manufacturing"},
    };
    QStringList names;
    std::uint32_t rest = r;
    for (const auto& [bit, name] : kNames)
        if (r & bit) {
            names << QString::fromLatin1(name);
            rest &= ~bit;
        }
    if (rest)
        names << hex32(rest);
    return names;
}

// PATH as typed, without the slashes a shell or habit adds: "/media/" is "media".
std::string wantedPath(const QString& arg)
{
    return nativeArgument(arg).toStdString();
}

// What info tells of one entry, read once for either form.
struct EntryFacts {
    FoundEntry found;
    bool folder = false;
    std::optional<DirTable> table;
    std::optional<XbeCertificate> xbe;
    std::uint64_t offset = 0;
    std::uint64_t record = 0;
};

EntryFacts entryFacts(const LoadedImage& image, const QString& pathArg, const MessageTable& messages)
{
    std::optional<FoundEntry> found = findEntry(image, wantedPath(pathArg), messages);
    if (!found)
        throw EngineError(ErrorKind::Usage, messages, QStringLiteral("Str200"), {shownArgument(pathArg)});
    EntryFacts f{std::move(*found), false, std::nullopt, std::nullopt, 0, 0};
    const DirEntry& e = f.found.at.entry;
    f.folder = e.isDirectory();
    if (f.folder)
        f.table = readDirTable(image, static_cast<std::uint64_t>(e.startSector) * kSectorSize, e.fileSize, f.found.path,
                               messages);
    else
        f.xbe = readCertificate(image, e);
    f.offset = image.offsetOf(e.startSector);
    f.record = image.partitionStart + f.found.at.recordPos;
    return f;
}

QJsonObject xbeObject(const XbeCertificate& xbe)
{
    QJsonObject x{{QStringLiteral("certificate"), xbe.inFile}};
    if (xbe.inFile) {
        x.insert(QStringLiteral("title"), xbe.title);
        x.insert(QStringLiteral("title_id"), static_cast<qint64>(xbe.titleId));
        x.insert(QStringLiteral("title_id_text"), titleIdText(xbe.titleId));
        x.insert(QStringLiteral("region"), static_cast<qint64>(xbe.region));
        x.insert(QStringLiteral("region_names"), QJsonArray::fromStringList(regionNames(xbe.region)));
        x.insert(QStringLiteral("version"), static_cast<qint64>(xbe.version));
    }
    return x;
}

QJsonObject entryObject(const EntryFacts& f)
{
    const DirEntry& e = f.found.at.entry;
    QJsonObject o;
    o.insert(QStringLiteral("path"), decodedName(f.found.path));
    if (QString::fromUtf8(f.found.path).toUtf8().toStdString() != f.found.path)
        o.insert(QStringLiteral("path_bytes"), QString::fromLatin1(QByteArray::fromStdString(f.found.path).toBase64()));
    o.insert(QStringLiteral("folder"), f.folder);
    o.insert(QStringLiteral("attributes"), static_cast<int>(e.attributes));
    o.insert(QStringLiteral("attribute_names"), QJsonArray::fromStringList(attributeNames(e.attributes)));
    o.insert(QStringLiteral("size"), static_cast<qint64>(e.fileSize));
    o.insert(QStringLiteral("sector"), static_cast<qint64>(e.startSector));
    o.insert(QStringLiteral("offset"), static_cast<qint64>(f.offset));
    o.insert(QStringLiteral("record_offset"), static_cast<qint64>(f.record));
    if (f.table)
        o.insert(QStringLiteral("table"),
                 QJsonObject{{QStringLiteral("sector"), static_cast<qint64>(e.startSector)},
                             {QStringLiteral("size"), static_cast<qint64>(e.fileSize)},
                             {QStringLiteral("entries"), static_cast<qint64>(f.table->entries.size())}});
    if (f.xbe)
        o.insert(QStringLiteral("xbe"), xbeObject(*f.xbe));
    return o;
}

QString text(const char* key, const QStringList& args = {})
{
    return MessageTable::builtIn().format(QString::fromLatin1(key), args);
}

void printXbe(const XbeCertificate& xbe)
{
    if (!xbe.inFile) {
        printOut(text("Str739"));
        return;
    }
    const QString idText = titleIdText(xbe.titleId);
    printOut(text("Str740", {shownImageText(xbe.title)}));
    printOut(text("Str741", {hex32(xbe.titleId) + (idText.isEmpty() ? QString() : " (" + idText + ')')}));
    printOut(text("Str742", {hex32(xbe.region), xbe.region ? regionNames(xbe.region).join(", ") : text("Str743")}));
    printOut(text("Str744", {hex32(xbe.version), QString::number(xbe.version)}));
}

void printEntry(const EntryFacts& f)
{
    const DirEntry& e = f.found.at.entry;
    const QString attrs = QStringLiteral("0x%1").arg(e.attributes, 2, 16, QLatin1Char('0'));
    const QStringList names = attributeNames(e.attributes);
    printOut(text("Str727", {showName(f.found.path) + (f.folder ? QStringLiteral("/") : QString())}));
    printOut(text("Str728", {text(f.folder ? "Str729" : "Str730")}));
    printOut(text("Str731", {attrs + (names.isEmpty() ? QString() : " (" + names.join(", ") + ')')}));
    printOut(text("Str732", {QString::number(e.fileSize)}));
    printOut(text("Str733", {QString::number(e.startSector)}));
    printOut(text("Str734", {QString::number(f.offset)}));
    printOut(text("Str735", {QString::number(f.record)}));
    if (f.table) {
        printOut(text("Str736", {QString::number(e.startSector)}));
        printOut(text("Str737", {QString::number(e.fileSize)}));
        printOut(text("Str738", {QString::number(f.table->entries.size())}));
    }
    if (f.xbe)
        printXbe(*f.xbe);
}

} // namespace

int entryInfo(const QString& imageArg, const QString& pathArg, bool json)
{
    const LoadedImage image = openCheckedImage(imageArg);
    const EntryFacts facts = entryFacts(image, pathArg, MessageTable::builtIn());
    if (!json) {
        printEntry(facts);
        return kExitDone;
    }
    QJsonObject one;
    addJsonImage(one, imageArg);
    one.insert(QStringLiteral("entry"), entryObject(facts));
    QJsonObject document = jsonDocument(QStringLiteral("info"));
    document.insert(QStringLiteral("images"), QJsonArray{one});
    document.insert(QStringLiteral("exit_code"), kExitDone);
    printOut(jsonLine(document));
    return kExitDone;
}

} // namespace zivu::cli
