// SPDX-License-Identifier: MIT
#include "tests/image/compressed_builder.h"

#include "tests/support/test_support.h"

#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>

#include <cstring>

namespace zivu::test {

namespace {
constexpr int kSector = 2048;

QByteArray le32Bytes(std::uint32_t v)
{
    QByteArray b(4, '\0');
    setLe32(b, 0, v);
    return b;
}
QByteArray le64Bytes(std::uint64_t v)
{
    QByteArray b(8, '\0');
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>(v >> (8 * i));
    return b;
}
QByteArray sectorOf(const QByteArray& plain, std::uint64_t s)
{
    QByteArray sec = plain.mid(static_cast<qsizetype>(s * kSector), kSector);
    sec.append(QByteArray(kSector - sec.size(), '\0'));
    return sec;
}
} // namespace

std::uint32_t getLe32(const QByteArray& b, std::uint64_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[static_cast<qsizetype>(at) + i]);
    return v;
}
void setLe32(QByteArray& b, std::uint64_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[static_cast<qsizetype>(at) + i] = static_cast<char>(v >> (8 * i));
}
std::uint64_t getLe64(const QByteArray& b, std::uint64_t at)
{
    return getLe32(b, at) | (static_cast<std::uint64_t>(getLe32(b, at + 4)) << 32);
}

QByteArray lz4Block(const QByteArray& data)
{
    QByteArray out(LZ4_compressBound(static_cast<int>(data.size())), '\0');
    const int n = LZ4_compress_default(data.constData(), out.data(), static_cast<int>(data.size()),
                                       static_cast<int>(out.size()));
    out.resize(n);
    return out;
}

int lz4HcSize(const QByteArray& data)
{
    QByteArray out(LZ4_compressBound(static_cast<int>(data.size())), '\0');
    return LZ4_compress_HC(data.constData(), out.data(), static_cast<int>(data.size()), static_cast<int>(out.size()),
                           LZ4HC_CLEVEL_MAX);
}

QByteArray csoPayload(const QByteArray& data)
{
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    QByteArray frame(static_cast<qsizetype>(LZ4F_compressFrameBound(static_cast<std::size_t>(data.size()), &prefs)),
                     '\0');
    const std::size_t n = LZ4F_compressFrame(frame.data(), static_cast<std::size_t>(frame.size()), data.constData(),
                                             static_cast<std::size_t>(data.size()), &prefs);
    if (LZ4F_isError(n))
        return {};
    // 7 bytes of frame header in front, the 4-byte end mark behind.
    return frame.mid(7, static_cast<qsizetype>(n) - 7 - 4);
}

Pieces makeCci(const QByteArray& plain, std::uint64_t splitAfter)
{
    const std::uint64_t sectors = (static_cast<std::uint64_t>(plain.size()) + kSector - 1) / kSector;
    Pieces pieces;
    std::uint64_t s = 0;
    while (s < sectors) {
        const std::uint64_t first = s;
        QByteArray piece(32, '\0');
        std::vector<std::uint32_t> index;
        while (s < sectors) {
            const QByteArray sec = sectorOf(plain, s);
            const QByteArray c = lz4Block(sec);
            const int padded = (1 + static_cast<int>(c.size()) + 3) / 4 * 4;
            if (padded < kSector) {
                const int pad = padded - 1 - static_cast<int>(c.size());
                index.push_back(static_cast<std::uint32_t>(piece.size() >> 2) | 0x80000000u);
                piece.append(static_cast<char>(pad));
                piece.append(c);
                piece.append(QByteArray(pad, '\0'));
            } else {
                index.push_back(static_cast<std::uint32_t>(piece.size() >> 2));
                piece.append(sec);
            }
            ++s;
            if (splitAfter != 0 && static_cast<std::uint64_t>(piece.size()) > splitAfter)
                break;
        }
        index.push_back(static_cast<std::uint32_t>(piece.size() >> 2));
        const std::uint64_t indexAt = static_cast<std::uint64_t>(piece.size());
        for (const std::uint32_t w : index)
            piece.append(le32Bytes(w));
        const std::uint64_t bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(plain.size()), s * kSector) -
                                    first * kSector;
        QByteArray header = QByteArray("CCIM") + le32Bytes(32) + le64Bytes(bytes) + le64Bytes(indexAt) +
                            le32Bytes(kSector);
        header.append('\x01').append('\x02').append(QByteArray(2, '\0'));
        piece.replace(0, 32, header);
        pieces.push_back(piece);
    }
    return pieces;
}

Pieces makeCso(const QByteArray& plain, std::uint64_t splitAfter, unsigned align)
{
    const std::uint64_t sectors = (static_cast<std::uint64_t>(plain.size()) + kSector - 1) / kSector;
    const int unit = 1 << align;
    auto padTo = [&](QByteArray& b) { b.append(QByteArray((unit - b.size() % unit) % unit, '\0')); };
    QByteArray header = QByteArray("CISO") + le32Bytes(0x18) + le64Bytes(static_cast<std::uint64_t>(plain.size())) +
                        le32Bytes(kSector);
    header.append('\x02').append(static_cast<char>(align)).append(QByteArray(2, '\0'));
    Pieces pieces{header + QByteArray(static_cast<qsizetype>((sectors + 1) * 4), '\0')};
    padTo(pieces[0]);
    std::vector<std::uint32_t> index;
    for (std::uint64_t s = 0; s < sectors; ++s) {
        if (splitAfter != 0 && static_cast<std::uint64_t>(pieces.back().size()) > splitAfter)
            pieces.emplace_back();
        QByteArray& piece = pieces.back();
        const QByteArray sec = sectorOf(plain, s);
        const QByteArray payload = csoPayload(sec);
        const bool lz4 = !payload.isEmpty() && payload.size() + 12 < kSector;
        index.push_back(static_cast<std::uint32_t>(piece.size() >> align) | (lz4 ? 0x80000000u : 0));
        piece.append(lz4 ? payload : sec);
        padTo(piece);
    }
    index.push_back(static_cast<std::uint32_t>(pieces.back().size() >> align));
    for (std::size_t i = 0; i < index.size(); ++i)
        setLe32(pieces[0], 24 + i * 4, index[i]);
    return pieces;
}

QByteArray decodeCci(const Pieces& pieces)
{
    QByteArray out;
    for (const QByteArray& p : pieces) {
        if (p.size() < 32 || !p.startsWith("CCIM") || getLe32(p, 4) != 32 || getLe32(p, 24) != kSector || p[28] != 1)
            return {};
        const std::uint64_t bytes = getLe64(p, 8), indexAt = getLe64(p, 16);
        const unsigned align = static_cast<unsigned char>(p[29]);
        const std::uint64_t n = (bytes + kSector - 1) / kSector;
        if (indexAt + (n + 1) * 4 > static_cast<std::uint64_t>(p.size()))
            return {};
        QByteArray piece;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint32_t w = getLe32(p, indexAt + k * 4);
            const std::uint64_t at = static_cast<std::uint64_t>(w & 0x7FFFFFFF) << align;
            const std::uint64_t end = static_cast<std::uint64_t>(getLe32(p, indexAt + k * 4 + 4) & 0x7FFFFFFF) << align;
            if (end < at || end > indexAt)
                return {};
            if (w & 0x80000000u) {
                const int pad = static_cast<unsigned char>(p[static_cast<qsizetype>(at)]);
                QByteArray sec(kSector, '\0');
                const int got = LZ4_decompress_safe(p.constData() + at + 1, sec.data(),
                                                    static_cast<int>(end - at) - 1 - pad, kSector);
                if (got != kSector)
                    return {};
                piece.append(sec);
            } else {
                if (end - at != kSector)
                    return {};
                piece.append(p.mid(static_cast<qsizetype>(at), kSector));
            }
        }
        piece.truncate(static_cast<qsizetype>(bytes));
        out.append(piece);
    }
    return out;
}

QString writePieces(const QString& dir, const QString& stem, const QString& ext, const Pieces& pieces)
{
    if (pieces.size() == 1) {
        const QString path = dir + '/' + stem + '.' + ext;
        writeAll(path, pieces[0]);
        return path;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i)
        writeAll(dir + '/' + stem + '.' + QString::number(i + 1) + '.' + ext, pieces[i]);
    return dir + '/' + stem + ".1." + ext;
}

} // namespace zivu::test
