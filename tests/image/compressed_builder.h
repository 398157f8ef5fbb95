// SPDX-License-Identifier: MIT
#pragma once

// Writers of compressed images of our own for the tests, made from the layout descriptions
// alone, and an independent CCI reader to check what zivu writes.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace zivu::test {

using Pieces = std::vector<QByteArray>;

// CCI pieces of a plain image; a new piece once one passes splitAfter bytes (0: never).
Pieces makeCci(const QByteArray& plain, std::uint64_t splitAfter = 0);
// CSO pieces; the index lives in the first, a new piece once one passes splitAfter bytes.
Pieces makeCso(const QByteArray& plain, std::uint64_t splitAfter = 0, unsigned align = 2);
// The blob of a stripped LZ4 frame as CSO keeps it ([block size][block]).
QByteArray csoPayload(const QByteArray& data);
// One LZ4 block of data (raw block format).
QByteArray lz4Block(const QByteArray& data);
// The length of data as one LZ4 HC block at the highest level, as zivu compresses by default.
int lz4HcSize(const QByteArray& data);

// The plain bytes of CCI pieces, decoded here; empty when anything is wrong.
QByteArray decodeCci(const Pieces& pieces);

// Writes stem.ext, or stem.1.ext, stem.2.ext ... when there are several pieces; the path of
// the first.
QString writePieces(const QString& dir, const QString& stem, const QString& ext, const Pieces& pieces);

std::uint32_t getLe32(const QByteArray& b, std::uint64_t at);
void setLe32(QByteArray& b, std::uint64_t at, std::uint32_t v);
std::uint64_t getLe64(const QByteArray& b, std::uint64_t at);

} // namespace zivu::test
