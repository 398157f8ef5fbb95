// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zivu {

// Reads through a few cached blocks, so walking a table costs one system call per block,
// not one per field. Positions are relative to `base` (the game partition's start).
// Not thread-safe: one per walk.
class SectorCache {
public:
    SectorCache(const ImageFile& file, std::uint64_t base, std::uint64_t length);

    // Copies up to len bytes at pos into buf; returns how many lie inside the partition.
    std::size_t read(std::uint64_t pos, void* buf, std::size_t len);
    std::uint64_t length() const { return length_; }

private:
    static constexpr std::size_t kBlockSize = 32 * 1024;
    static constexpr std::size_t kSlots = 16;
    struct Slot {
        std::uint64_t block = UINT64_MAX;
        std::size_t valid = 0;
        std::uint64_t lastUse = 0;
        std::vector<unsigned char> bytes;
    };
    Slot& fetch(std::uint64_t block);

    const ImageFile& file_;
    std::uint64_t base_;
    std::uint64_t length_;
    std::uint64_t clock_ = 0;
    std::array<Slot, kSlots> slots_;
};

} // namespace zivu
