// SPDX-License-Identifier: MIT
#pragma once

#include "text/message_table.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zivu {

// The files of an image read as one run of bytes: one file, the pieces of a split set
// one after the other, or bytes in memory. Owns the descriptors.
class PieceStore {
public:
    struct Piece {
        int fd = -1;
        std::uint64_t start = 0; // where it begins in the run
        std::uint64_t size = 0;
        QString shownPath;
    };
    PieceStore(std::vector<Piece> pieces, const MessageTable& messages);
    PieceStore(std::vector<unsigned char> bytes, const QString& shownPath, const MessageTable& messages);
    ~PieceStore();
    PieceStore(const PieceStore&) = delete;
    PieceStore& operator=(const PieceStore&) = delete;

    std::uint64_t size() const { return size_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // Index of the piece holding byte pos (the last one for pos at or past the end).
    std::size_t pieceAt(std::uint64_t pos) const;
    // Up to len bytes at pos, across pieces; fewer only at the end. Throws EngineError (Str69).
    std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const;

private:
    const MessageTable& messages_;
    std::vector<Piece> pieces_;
    std::vector<unsigned char> memory_;
    std::uint64_t size_ = 0;
};

} // namespace zivu
