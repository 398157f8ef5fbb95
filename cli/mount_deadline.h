// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

namespace zivu::cli {

// Asks the kernel to end the mount's connection when a request stays unanswered for longer
// than a bound: a mount whose process was killed, or is stopped, then fails its readers
// instead of leaving them (and any of its own threads that wait in the kernel) stuck for good.
// Kernels since 6.14 offer this at the FUSE handshake; libfuse 3.14 has no word for it, so the
// handshake's reply is amended on its way to the kernel.
class RequestDeadline {
public:
    // seconds 0 asks for nothing.
    explicit RequestDeadline(std::uint16_t seconds) : seconds_(seconds) {}

    // Sees every request read from the kernel; notes the handshake and what it offers.
    void sawRequest(const void* buf, std::size_t len);
    // Writes a reply to the kernel as writev(2) does; the handshake's carries the bound when
    // the kernel offered one, and every other reply passes unchanged.
    ssize_t writeReply(int fd, const iovec* iov, int count);

    // Whether the kernel took the bound (and so ends a connection left unanswered).
    bool enforced() const { return enforced_.load(std::memory_order_acquire); }

private:
    const std::uint16_t seconds_;
    std::atomic<std::uint64_t> initUnique_{0};
    std::atomic<bool> offered_{false};
    std::atomic<bool> replied_{false};
    std::atomic<bool> enforced_{false};
};

} // namespace zivu::cli
