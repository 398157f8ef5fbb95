// SPDX-License-Identifier: MIT
#include "image/piece_store.h"

#include "text/engine_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zivu {

PieceStore::PieceStore(std::vector<Piece> pieces, const MessageTable& messages)
    : messages_(messages), pieces_(std::move(pieces))
{
    for (Piece& p : pieces_) {
        p.start = size_;
        size_ += p.size;
    }
}

PieceStore::PieceStore(std::vector<unsigned char> bytes, const QString& shownPath, const MessageTable& messages)
    : messages_(messages), memory_(std::move(bytes))
{
    size_ = memory_.size();
    pieces_.push_back({-1, 0, size_, shownPath});
}

PieceStore::~PieceStore()
{
    for (const Piece& p : pieces_) {
        if (p.fd >= 0)
            ::close(p.fd);
    }
}

std::size_t PieceStore::pieceAt(std::uint64_t pos) const
{
    const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                                     [](std::uint64_t v, const Piece& p) { return v < p.start; });
    return it == pieces_.begin() ? 0 : static_cast<std::size_t>(it - pieces_.begin() - 1);
}

std::size_t PieceStore::readAt(std::uint64_t pos, void* buf, std::size_t len) const
{
    auto* out = static_cast<unsigned char*>(buf);
    if (pos >= size_)
        return 0;
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - pos));
    if (!memory_.empty() || pieces_.front().fd < 0) {
        std::memcpy(out, memory_.data() + pos, len);
        return len;
    }
    std::size_t done = 0;
    std::size_t index = pieceAt(pos);
    while (done < len && index < pieces_.size()) {
        const Piece& p = pieces_[index];
        const std::uint64_t at = pos + done - p.start;
        if (at >= p.size) {
            ++index;
            continue;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, p.size - at));
        const ssize_t n = ::pread(p.fd, out + done, want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EngineError(messages_.format("Str69", {p.shownPath, QString::fromLocal8Bit(std::strerror(errno))}));
        }
        if (n == 0)
            break; // the file shrank since it was opened
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace zivu
