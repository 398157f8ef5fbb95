// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "image/directory_walk.h"
#include "image/names.h"

#include <QCryptographicHash>
#include <cstdio>
#include <vector>

namespace zivu::cli {

namespace {

constexpr std::size_t kSumChunk = 1u << 20;

// The name as md5sum writes it: a backslash or a line break in it makes the line start with
// a backslash and be escaped, so that `md5sum -c` reads it back.
QByteArray checkLine(const QByteArray& hex, const std::string& path)
{
    QByteArray name;
    bool escaped = false;
    for (const char c : path) {
        switch (c) {
        case '\\':
            name += "\\\\";
            escaped = true;
            break;
        case '\n':
            name += "\\n";
            escaped = true;
            break;
        case '\r':
            name += "\\r";
            escaped = true;
            break;
        default:
            name += c;
        }
    }
    return (escaped ? QByteArray("\\") : QByteArray()) + hex + "  " + name + '\n';
}

class SumVisitor : public WalkVisitor {
public:
    SumVisitor(const LoadedImage& image, QCryptographicHash::Algorithm algorithm, const MessageTable& messages)
        : image_(image), hash_(algorithm), messages_(messages), buffer_(kSumChunk)
    {}
    void onFile(const WalkEntry& e) override
    {
        hash_.reset();
        const std::uint64_t pos = image_.offsetOf(e.entry.startSector);
        std::uint64_t left = e.entry.fileSize;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
            const std::size_t got = image_.file->readAt(pos + (e.entry.fileSize - left), buffer_.data(), want);
            if (got == 0)
                throw EngineError(ErrorKind::Damaged, messages_, QStringLiteral("Str103"),
                                  {showName(e.path), image_.file->path()});
            hash_.addData(QByteArrayView(buffer_.data(), static_cast<qsizetype>(got)));
            left -= got;
        }
        const QByteArray line = checkLine(hash_.result().toHex(), e.path);
        writeOut(line);
    }

private:
    const LoadedImage& image_;
    QCryptographicHash hash_;
    const MessageTable& messages_;
    std::vector<char> buffer_;
};

} // namespace

int sumCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption md5("md5", "MD5, for md5sum -c.");
    const QCommandLineOption sha1("sha1", "SHA-1, for sha1sum -c.");
    const QCommandLineOption sha256("sha256", "SHA-256, for sha256sum -c (the default).");
    parser.addOptions({md5, sha1, sha256});
    parser.addPositionalArgument("IMAGE", "The image whose files to hash.");
    const QString synopsis = QStringLiteral("sum IMAGE [--md5 | --sha1 | --sha256]");
    if (!parseOrHelp(parser, args, synopsis, 1))
        return kExitDone;
    if (int(parser.isSet(md5)) + int(parser.isSet(sha1)) + int(parser.isSet(sha256)) > 1)
        throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str643")), QStringLiteral("Str643")};
    const auto algorithm = parser.isSet(md5)    ? QCryptographicHash::Md5
                           : parser.isSet(sha1) ? QCryptographicHash::Sha1
                                                : QCryptographicHash::Sha256;
    const LoadedImage image = openCheckedImage(parser.positionalArguments()[0]);
    SumVisitor visitor(image, algorithm, MessageTable::builtIn());
    walkTree(image, visitor, MessageTable::builtIn());
    flushOut();
    return kExitDone;
}

} // namespace zivu::cli
