// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_convert.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zivu {

// One sector as it is stored: compressed, or as it is.
struct StoredSector {
    std::uint16_t len = 0; // of the bytes in the chunk's output
    bool lz4 = false;
};

// A run of sectors compressed by one worker: the sectors in, their stored forms out.
struct SectorChunk {
    std::size_t count = 0;
    std::vector<unsigned char> in;
    std::vector<unsigned char> out;
    std::vector<StoredSector> sectors;
    bool done = false;
};

// Workers compress chunks in any order; the one writer takes them back in order. At most
// a few chunks a core exist at once, which bounds the memory whatever the core count. CCI
// sectors are stored as that format's tools store them, CSO ones as the console's
// compressor does.
class CompressPool {
public:
    static constexpr std::size_t kChunkSectors = 128;

    CompressPool(ImageFormat format, bool fast);
    ~CompressPool();
    CompressPool(const CompressPool&) = delete;
    CompressPool& operator=(const CompressPool&) = delete;

    bool full() const { return queue_.size() >= inFlight_; }
    bool empty() const { return queue_.empty(); }
    // A chunk to fill with sectors and hand over; recycled from finished ones.
    std::unique_ptr<SectorChunk> fresh();
    void submit(std::unique_ptr<SectorChunk> c);
    // The oldest chunk, once compressed; give it back with recycle.
    SectorChunk& oldest();
    void recycle();

private:
    static constexpr std::size_t kMaxInFlight = 32;

    void work();

    ImageFormat format_;
    bool fast_;
    std::size_t inFlight_ = 1;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::deque<std::unique_ptr<SectorChunk>> queue_; // submitted, oldest first
    std::size_t waiting_ = 0;                        // the newest of them, not taken by a worker yet
    std::vector<std::unique_ptr<SectorChunk>> spare_;
    bool ending_ = false;
    std::vector<std::thread> workers_;
};

} // namespace zivu
