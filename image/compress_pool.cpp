// SPDX-License-Identifier: MIT
#include "image/compress_pool.h"

#include "image/byte_order.h"
#include "image/volume.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <cstring>

namespace zivu {

namespace {

// Compresses one sector into out (room for kSectorSize + 8 bytes); false: store it as it is.
// CCI: a byte counting the padding, the LZ4 block, zeros up to 4 bytes, only when the LZ4
// data stays under 2040 bytes, as that format's tools write it. CSO: an LZ4 frame's block
// (a size word and the data), only when it saves more than 12 bytes, as the console's
// compressor writes it.
class SectorCompressor {
public:
    SectorCompressor(ImageFormat format, bool fast) : format_(format), fast_(fast)
    {
        if (!fast_)
            state_.resize(static_cast<std::size_t>(LZ4_sizeofStateHC()));
    }
    std::size_t compress(const unsigned char* sector, unsigned char* out)
    {
        const int header = format_ == ImageFormat::Cci ? 1 : 4;
        const auto* src = reinterpret_cast<const char*>(sector);
        auto* dst = reinterpret_cast<char*>(out + header);
        const int cap = static_cast<int>(kSectorSize);
        const int c = fast_ ? LZ4_compress_default(src, dst, cap, cap)
                            : LZ4_compress_HC_extStateHC(state_.data(), src, dst, cap, cap, LZ4HC_CLEVEL_MAX);
        if (c <= 0)
            return 0;
        if (format_ == ImageFormat::Cci) {
            if (c >= 2040)
                return 0;
            const std::size_t padded = (1 + static_cast<std::size_t>(c) + 3) / 4 * 4;
            const std::size_t pad = padded - 1 - static_cast<std::size_t>(c);
            out[0] = static_cast<unsigned char>(pad);
            std::memset(out + 1 + c, 0, pad);
            return padded;
        }
        if (4 + static_cast<std::size_t>(c) + 12 >= kSectorSize)
            return 0;
        put32(out, static_cast<std::uint32_t>(c));
        return 4 + static_cast<std::size_t>(c);
    }

private:
    ImageFormat format_;
    bool fast_;
    std::vector<char> state_;
};

} // namespace

CompressPool::CompressPool(ImageFormat format, bool fast) : format_(format), fast_(fast)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    inFlight_ = std::min<std::size_t>(kMaxInFlight, 2 * static_cast<std::size_t>(cores));
    for (unsigned i = 0; i < cores; ++i)
        workers_.emplace_back([this] { work(); });
}

CompressPool::~CompressPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        t.join();
}

std::unique_ptr<SectorChunk> CompressPool::fresh()
{
    std::unique_ptr<SectorChunk> c;
    if (!spare_.empty()) {
        c = std::move(spare_.back());
        spare_.pop_back();
    } else {
        c = std::make_unique<SectorChunk>();
        c->in.resize(kChunkSectors * kSectorSize);
        c->out.resize(kChunkSectors * (kSectorSize + 8));
        c->sectors.resize(kChunkSectors);
    }
    c->done = false;
    return c;
}

void CompressPool::submit(std::unique_ptr<SectorChunk> c)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(c));
        ++waiting_;
    }
    wake_.notify_one();
}

SectorChunk& CompressPool::oldest()
{
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return queue_.front()->done; });
    return *queue_.front();
}

void CompressPool::recycle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(queue_.front()));
    queue_.pop_front();
}

void CompressPool::work()
{
    SectorCompressor compressor(format_, fast_);
    for (;;) {
        SectorChunk* c = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return ending_ || waiting_ > 0; });
            if (ending_)
                return;
            // The oldest chunk not taken yet: chunks finish roughly in order.
            c = queue_[queue_.size() - waiting_].get();
            --waiting_;
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < c->count; ++i) {
            const unsigned char* sector = c->in.data() + i * kSectorSize;
            const std::size_t n = compressor.compress(sector, c->out.data() + at);
            StoredSector& st = c->sectors[i];
            st.lz4 = n != 0;
            st.len = static_cast<std::uint16_t>(n != 0 ? n : kSectorSize);
            if (n == 0)
                std::memcpy(c->out.data() + at, sector, kSectorSize);
            at += st.len;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c->done = true;
        }
        finished_.notify_all();
    }
}

} // namespace zivu
