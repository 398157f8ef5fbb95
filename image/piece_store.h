// SPDX-License-Identifier: MIT
#pragma once

#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace zivu {

// The files of an image read as one run of bytes: one file, the pieces of a split set
// one after the other, or bytes in memory. The first piece stays open; the others are
// opened when read, a few kept open at a time, so a set of any length costs a handful of
// descriptors. A piece opened again must still be the file that was measured at the open.
class PieceStore {
public:
    struct Piece {
        int fd = -1;             // open for as long as the store lives; -1: opened when read
        std::uint64_t start = 0; // where it begins in the run
        std::uint64_t size = 0;
        QString shownPath;
        QByteArray nativePath; // to open it again
        dev_t dev = 0;
        ino_t ino = 0;
    };
    // Takes the descriptors; pieces after the first may come without one.
    PieceStore(std::vector<Piece> pieces, const MessageTable& messages);
    PieceStore(std::vector<unsigned char> bytes, const QString& shownPath, const MessageTable& messages);
    ~PieceStore();
    PieceStore(const PieceStore&) = delete;
    PieceStore& operator=(const PieceStore&) = delete;

    std::uint64_t size() const { return size_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // Index of the piece holding byte pos (the last one for pos at or past the end).
    std::size_t pieceAt(std::uint64_t pos) const;
    // Up to len bytes at pos, across pieces; fewer only at the end. Throws EngineError (Str69, Str57).
    std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const;

    static constexpr std::size_t kOpenPieces = 8;

private:
    struct Descriptor {
        int fd = -1;
        explicit Descriptor(int f) : fd(f) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
    };
    struct Cached {
        std::size_t piece = 0;
        std::shared_ptr<Descriptor> descriptor;
        std::uint64_t lastUse = 0;
    };
    // A reader holds its descriptor while it reads: an eviction never closes it under it.
    std::shared_ptr<Descriptor> descriptorOf(std::size_t index) const;
    void keep(std::size_t index, std::shared_ptr<Descriptor> d) const;

    const MessageTable& messages_;
    std::vector<Piece> pieces_;
    std::vector<unsigned char> memory_;
    std::uint64_t size_ = 0;
    mutable std::mutex mutex_;
    mutable std::vector<Cached> cache_;
    mutable std::uint64_t clock_ = 0;
};

} // namespace zivu
