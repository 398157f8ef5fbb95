// SPDX-License-Identifier: MIT
#pragma once

#include "image/compress_pool.h"
#include "image/image_convert.h"
#include "os/unique_fd.h"
#include "os/unnamed_file.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zivu {

// One output piece of a conversion: it has no name until it is published.
class PieceFile {
public:
    PieceFile(const QByteArray& folder, const QString& shown, const MessageTable& m);
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;

    std::uint64_t size() const { return written_ + buffer_.size(); }
    void append(const void* p, std::size_t n);
    void appendZeros(std::size_t n);
    void writeAt(std::uint64_t pos, const void* p, std::size_t n);
    void finish();
    // Gives the complete file its name in its folder (name is a path into that folder);
    // never replaces anything already there.
    int publish(const QByteArray& name) { return file_.linkAs(name.mid(name.lastIndexOf('/') + 1)); }
    int fd() const { return file_.fd(); }

private:
    static constexpr std::size_t kBufferBytes = 4u << 20;
    [[noreturn]] void fail(int err) const;
    void flush();

    UniqueFd dir_; // outlives file_
    UnnamedFile file_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t written_ = 0;
    std::vector<unsigned char> buffer_;
};

// Lays the stored sectors out in pieces, in order: no piece passes the split size with all
// it holds (header, index, padding), and none reaches 4 GiB.
class PieceWriter {
public:
    PieceWriter(const ConvertOptions& o, const QByteArray& folder, const QString& shown, const MessageTable& m,
                std::uint64_t sectors, std::uint64_t bytes);

    void sector(const unsigned char* stored, const StoredSector& s);
    void plain(const unsigned char* data, std::size_t n);
    void finish();
    std::vector<std::unique_ptr<PieceFile>>& pieces() { return pieces_; }
    std::uint64_t sectorsWritten() const { return written_; }
    // The bytes each piece should hold, as laid out.
    const std::vector<std::uint64_t>& pieceBytes() const { return pieceBytes_; }

private:
    void openPiece();
    void closePiece();
    [[noreturn]] void tooSmall() const;
    // A CSO piece ends padded with zeros to a multiple of 0x400, by 1 to 0x400 bytes.
    static std::uint64_t csoPadded(std::uint64_t end) { return (end & ~std::uint64_t{0x3FF}) + 0x400; }

    const ConvertOptions& o_;
    QByteArray folder_;
    QString shown_;
    const MessageTable& m_;
    std::uint64_t sectors_, bytes_, split_ = 0, cap_ = 0;
    std::vector<std::unique_ptr<PieceFile>> pieces_;
    std::vector<std::uint64_t> pieceBytes_;
    std::vector<std::uint32_t> index_;
    std::uint64_t pieceFirst_ = 0; // first sector of the piece being written
    std::uint64_t written_ = 0;    // sectors
};

} // namespace zivu
