// SPDX-License-Identifier: MIT
#include "cli/mount_deadline.h"

#include <cstring>

namespace zivu::cli {

namespace {

// The FUSE protocol's layouts, as the kernel's fuse.h (7.43) has them.
constexpr std::uint32_t kOpInit = 26;
constexpr std::size_t kInHeader = 40;  // len, opcode, unique, nodeid, uid, gid, pid, extlen, pad
constexpr std::size_t kOutHeader = 16; // len, error, unique
constexpr std::uint32_t kInitExt = 1u << 30;
constexpr std::uint32_t kRequestTimeout2 = 1u << (42 - 32); // in flags2
// Within fuse_init_in: major, minor, max_readahead, flags, flags2.
constexpr std::size_t kInFlags = 12, kInFlags2 = 16, kInMinor = 4;
// Within fuse_init_out: ... flags at 12, flags2 at 32, max_stack_depth, request_timeout at 40.
constexpr std::size_t kOutFlags = 12, kOutFlags2 = 32, kOutTimeout = 40, kOutSize = 64;
constexpr std::uint32_t kMinorWithTimeout = 43;

std::uint32_t u32(const unsigned char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t u64(const unsigned char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

void RequestDeadline::sawRequest(const void* buf, std::size_t len)
{
    if (seconds_ == 0 || replied_.load(std::memory_order_relaxed) || len < kInHeader + kInFlags2 + 4)
        return;
    const auto* p = static_cast<const unsigned char*>(buf);
    if (u32(p + 4) != kOpInit)
        return;
    const unsigned char* in = p + kInHeader;
    const bool offered = u32(in + kInMinor) >= kMinorWithTimeout && (u32(in + kInFlags) & kInitExt) &&
                         (u32(in + kInFlags2) & kRequestTimeout2);
    offered_.store(offered, std::memory_order_relaxed);
    initUnique_.store(u64(p + 8), std::memory_order_release);
}

ssize_t RequestDeadline::writeReply(int fd, const iovec* iov, int count)
{
    const std::uint64_t unique = initUnique_.load(std::memory_order_acquire);
    if (unique == 0 || replied_.load(std::memory_order_relaxed) || count != 2 || iov[0].iov_len < kOutHeader ||
        u64(static_cast<const unsigned char*>(iov[0].iov_base) + 8) != unique)
        return ::writev(fd, iov, count);
    // The handshake's reply: the kernel sends nothing else until it has it, so one thread only.
    replied_.store(true, std::memory_order_relaxed);
    const auto* header = static_cast<const unsigned char*>(iov[0].iov_base);
    if (!offered_.load(std::memory_order_relaxed) || u32(header + 4) != 0 || iov[1].iov_len != kOutSize)
        return ::writev(fd, iov, count);
    unsigned char reply[kOutSize];
    std::memcpy(reply, iov[1].iov_base, kOutSize);
    const std::uint32_t flags = u32(reply + kOutFlags) | kInitExt;
    const std::uint32_t flags2 = u32(reply + kOutFlags2) | kRequestTimeout2;
    std::memcpy(reply + kOutFlags, &flags, sizeof flags);
    std::memcpy(reply + kOutFlags2, &flags2, sizeof flags2);
    std::memcpy(reply + kOutTimeout, &seconds_, sizeof seconds_);
    const iovec amended[2] = {iov[0], {reply, kOutSize}};
    const ssize_t written = ::writev(fd, amended, 2);
    if (written == static_cast<ssize_t>(iov[0].iov_len + kOutSize))
        enforced_.store(true, std::memory_order_release);
    return written;
}

} // namespace zivu::cli
