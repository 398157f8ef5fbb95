// SPDX-License-Identifier: MIT
#include "image/piece_store.h"

#include "os/errno_text.h"
#include "text/engine_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

PieceStore::Descriptor::~Descriptor()
{
    if (fd >= 0)
        ::close(fd);
}

PieceStore::PieceStore(std::vector<Piece> pieces, const MessageTable& messages)
    : messages_(messages), pieces_(std::move(pieces))
{
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        Piece& p = pieces_[i];
        p.start = size_;
        size_ += p.size;
        // Only the first stays open for good; a few more start in the cache.
        if (i > 0 && p.fd >= 0) {
            const int fd = std::exchange(p.fd, -1);
            if (cache_.size() < kOpenPieces)
                cache_.push_back({i, std::make_shared<Descriptor>(fd), 0});
            else
                ::close(fd);
        }
    }
}

PieceStore::PieceStore(std::vector<unsigned char> bytes, const QString& shownPath, const MessageTable& messages)
    : messages_(messages), memory_(std::move(bytes))
{
    size_ = memory_.size();
    Piece p;
    p.size = size_;
    p.shownPath = shownPath;
    pieces_.push_back(p);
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

void PieceStore::keep(std::size_t index, std::shared_ptr<Descriptor> d) const
{
    if (cache_.size() < kOpenPieces) {
        cache_.push_back({index, std::move(d), ++clock_});
        return;
    }
    auto victim = std::min_element(cache_.begin(), cache_.end(),
                                   [](const Cached& a, const Cached& b) { return a.lastUse < b.lastUse; });
    *victim = {index, std::move(d), ++clock_};
}

std::shared_ptr<PieceStore::Descriptor> PieceStore::descriptorOf(std::size_t index) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Cached& c : cache_) {
            if (c.piece == index) {
                c.lastUse = ++clock_;
                return c.descriptor;
            }
        }
    }
    const Piece& p = pieces_[index];
    const int fd = ::open(p.nativePath.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        throw EngineError(ErrorKind::LocalIo, messages_, QStringLiteral("Str57"), {p.shownPath, errnoText(errno)});
    auto d = std::make_shared<Descriptor>(fd);
    struct stat st {};
    // Another file put under the piece's name since the open would be read as the set's.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != p.dev || st.st_ino != p.ino ||
        static_cast<std::uint64_t>(st.st_size) < p.size)
        throw EngineError(ErrorKind::LocalIo, messages_, QStringLiteral("Str57"),
                          {p.shownPath, messages_.MessageText("Str250")});
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    for (Cached& c : cache_) {
        if (c.piece == index) // another reader opened it meanwhile
            return c.descriptor;
    }
    keep(index, d);
    return d;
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
    std::shared_ptr<Descriptor> held;
    std::size_t heldIndex = SIZE_MAX;
    while (done < len && index < pieces_.size()) {
        const Piece& p = pieces_[index];
        const std::uint64_t at = pos + done - p.start;
        if (at >= p.size) {
            ++index;
            continue;
        }
        int fd = p.fd;
        if (fd < 0) {
            if (heldIndex != index) {
                held = descriptorOf(index);
                heldIndex = index;
            }
            fd = held->fd;
        }
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, p.size - at));
        const ssize_t n = ::pread(fd, out + done, want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EngineError(ErrorKind::LocalIo, messages_, QStringLiteral("Str69"), {p.shownPath, errnoText(errno)});
        }
        if (n == 0)
            break; // the file shrank since it was opened
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace zivu
