// SPDX-License-Identifier: MIT
#include "image/piece_writer.h"

#include "image/byte_order.h"
#include "image/image_file.h"
#include "image/volume.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr unsigned kAlign = 2;

} // namespace

PieceFile::PieceFile(const QByteArray& folder, const QString& shown, const MessageTable& m) : shown_(shown), m_(m)
{
    dir_.reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_)
        fail(errno);
    file_ = UnnamedFile::createIn(dir_.get());
    if (!file_.open())
        fail(file_.error());
    buffer_.reserve(kBufferBytes);
}

void PieceFile::append(const void* p, std::size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
    if (buffer_.size() >= kBufferBytes)
        flush();
}

void PieceFile::appendZeros(std::size_t n)
{
    // A CSO index of a whole disc is many MiB: never all of it in the buffer at once.
    while (n > 0) {
        const std::size_t step = std::min(n, kBufferBytes);
        buffer_.insert(buffer_.end(), step, 0);
        n -= step;
        if (buffer_.size() >= kBufferBytes)
            flush();
    }
}

void PieceFile::writeAt(std::uint64_t pos, const void* p, std::size_t n)
{
    flush();
    const auto* b = static_cast<const char*>(p);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(fd(), b + done, n - done, static_cast<off_t>(pos + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail(w < 0 ? errno : EIO);
        done += static_cast<std::size_t>(w);
    }
}

void PieceFile::finish()
{
    flush();
    if (::fsync(fd()) != 0)
        fail(errno);
}

void PieceFile::fail(int err) const
{
    throw EngineError(ErrorKind::LocalIo, m_, QStringLiteral("Str180"), {shown_, errnoText(err)});
}

void PieceFile::flush()
{
    for (std::size_t done = 0; done < buffer_.size();) {
        const ssize_t w = ::pwrite(fd(), buffer_.data() + done, buffer_.size() - done,
                                   static_cast<off_t>(written_ + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail(w < 0 ? errno : EIO);
        done += static_cast<std::size_t>(w);
    }
    written_ += buffer_.size();
    buffer_.clear();
}

PieceWriter::PieceWriter(const ConvertOptions& o, const QByteArray& folder, const QString& shown, const MessageTable& m,
                         std::uint64_t sectors, std::uint64_t bytes)
    : o_(o), folder_(folder), shown_(shown), m_(m), sectors_(sectors), bytes_(bytes)
{
    split_ = splitPoint(o);
    cap_ = split_ != 0 ? split_ : kMaxPieceBytes;
}

void PieceWriter::tooSmall() const
{
    if (split_ == 0)
        throw EngineError(ErrorKind::TooLarge, m_, QStringLiteral("Str249"), {shown_});
    throw EngineError(ErrorKind::Usage, m_, QStringLiteral("Str248"), {shown_, QString::number(split_)});
}

void PieceWriter::openPiece()
{
    pieces_.push_back(std::make_unique<PieceFile>(folder_, shown_, m_));
    // Reserved whole: a growing vector would hold up to twice a disc's index for a moment.
    if (o_.format == ImageFormat::Cci) {
        index_.clear(); // CCI: an index in every piece; CSO: one for all, in the first
        index_.shrink_to_fit();
        index_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(sectors_ - written_, cap_ / 4) +
                                                1)); // 4 index bytes a sector at least
        pieces_.back()->appendZeros(32);
    } else if (o_.format == ImageFormat::Cso && pieces_.size() == 1) {
        index_.reserve(static_cast<std::size_t>(sectors_ + 1));
        pieces_.back()->appendZeros(24 + static_cast<std::size_t>(sectors_ + 1) * 4);
    }
    pieceFirst_ = written_;
}

void PieceWriter::closePiece()
{
    PieceFile& p = *pieces_.back();
    if (o_.format == ImageFormat::Cci) {
        const std::uint64_t indexAt = p.size();
        index_.push_back(static_cast<std::uint32_t>(indexAt >> kAlign));
        unsigned char words[4096];
        for (std::size_t i = 0; i < index_.size();) {
            const std::size_t n = std::min<std::size_t>(index_.size() - i, sizeof words / 4);
            for (std::size_t k = 0; k < n; ++k)
                put32(words + k * 4, index_[i + k]);
            p.append(words, n * 4);
            i += n;
        }
        const std::uint64_t sectorsHere = index_.size() - 1;
        unsigned char h[32] = {'C', 'C', 'I', 'M'};
        put32(h + 4, 32);
        put64(h + 8, sectorsHere * kSectorSize);
        put64(h + 16, indexAt);
        put32(h + 24, kSectorSize);
        h[28] = 1;
        h[29] = kAlign;
        p.writeAt(0, h, sizeof h);
    } else if (o_.format == ImageFormat::Cso) {
        p.appendZeros(static_cast<std::size_t>(csoPadded(p.size()) - p.size()));
    }
    pieceBytes_.push_back(p.size());
}

void PieceWriter::plain(const unsigned char* data, std::size_t n)
{
    if (pieces_.empty())
        openPiece();
    if (split_ != 0 && pieces_.back()->size() + kSectorSize > split_) {
        closePiece();
        openPiece();
    }
    pieces_.back()->append(data, n);
    ++written_;
}

void PieceWriter::sector(const unsigned char* stored, const StoredSector& s)
{
    if (pieces_.empty())
        openPiece();
    if (o_.format == ImageFormat::Cci) {
        // Its header, its blobs and this one, and an index word for each and the end.
        const auto fits = [&] { return pieces_.back()->size() + s.len + (index_.size() + 2) * 4 <= cap_; };
        if (!fits()) {
            if (index_.empty())
                tooSmall();
            closePiece();
            openPiece();
            if (!fits())
                tooSmall();
        }
        PieceFile& p = *pieces_.back();
        index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | (s.lz4 ? 0x80000000u : 0));
        p.append(stored, s.len);
    } else {
        // As the console's compressor: each block starts on the alignment, the piece is
        // padded at its end.
        const auto alignedEnd = [&] {
            const std::uint64_t at = pieces_.back()->size();
            return (at + 3) / 4 * 4;
        };
        if (csoPadded(alignedEnd() + s.len) > cap_) {
            if (written_ == pieceFirst_)
                tooSmall();
            closePiece();
            openPiece();
            if (csoPadded(s.len) > cap_)
                tooSmall();
        }
        PieceFile& p = *pieces_.back();
        p.appendZeros(static_cast<std::size_t>(alignedEnd() - p.size()));
        index_.push_back(static_cast<std::uint32_t>(p.size() >> kAlign) | (s.lz4 ? 0x80000000u : 0));
        p.append(stored, s.len);
    }
    ++written_;
}

void PieceWriter::finish()
{
    if (pieces_.empty())
        openPiece();
    if (o_.format == ImageFormat::Cso) {
        // The end word: at or past the last block's end, which readers take from the block.
        index_.push_back(static_cast<std::uint32_t>((pieces_.back()->size() + 3) >> kAlign));
        closePiece();
        unsigned char head[24] = {'C', 'I', 'S', 'O'};
        put32(head + 4, 24);
        put64(head + 8, written_ * kSectorSize);
        put32(head + 16, kSectorSize);
        head[20] = 2;
        head[21] = kAlign;
        pieces_.front()->writeAt(0, head, sizeof head);
        std::vector<unsigned char> words;
        for (std::size_t i = 0; i < index_.size();) {
            const std::size_t n = std::min<std::size_t>(index_.size() - i, 256 * 1024);
            words.resize(n * 4);
            for (std::size_t k = 0; k < n; ++k)
                put32(words.data() + k * 4, index_[i + k]);
            pieces_.front()->writeAt(24 + i * 4, words.data(), words.size());
            i += n;
        }
    } else {
        closePiece();
    }
    for (auto& p : pieces_)
        p->finish();
}

} // namespace zivu
