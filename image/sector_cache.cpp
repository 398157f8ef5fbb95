// SPDX-License-Identifier: MIT
#include "image/sector_cache.h"

#include <algorithm>
#include <cstring>

namespace zivu {

SectorCache::SectorCache(const ImageFile& file, std::uint64_t base, std::uint64_t length)
    : file_(file), base_(base), length_(length)
{}

SectorCache::Slot& SectorCache::fetch(std::uint64_t block)
{
    Slot* victim = &slots_[0];
    for (Slot& s : slots_) {
        if (s.block == block) {
            s.lastUse = ++clock_;
            return s;
        }
        if (s.lastUse < victim->lastUse)
            victim = &s;
    }
    victim->bytes.resize(kBlockSize);
    const std::uint64_t pos = block * kBlockSize;
    const std::uint64_t want = std::min<std::uint64_t>(kBlockSize, length_ - pos);
    victim->block = UINT64_MAX; // stays invalid if the read throws
    victim->valid = file_.readAt(base_ + pos, victim->bytes.data(), want);
    victim->block = block;
    victim->lastUse = ++clock_;
    return *victim;
}

std::size_t SectorCache::read(std::uint64_t pos, void* buf, std::size_t len)
{
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len && pos + done < length_) {
        const std::uint64_t at = pos + done;
        Slot& s = fetch(at / kBlockSize);
        const std::size_t off = static_cast<std::size_t>(at % kBlockSize);
        if (off >= s.valid)
            break;
        const std::size_t n = std::min(len - done, s.valid - off);
        std::memcpy(out + done, s.bytes.data() + off, n);
        done += n;
    }
    return done;
}

} // namespace zivu
