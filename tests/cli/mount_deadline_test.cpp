// SPDX-License-Identifier: MIT
#include "cli/mount_deadline.h"

#include <gtest/gtest.h>
#include <cstring>
#include <unistd.h>
#include <vector>

using zivu::cli::RequestDeadline;

namespace {

constexpr std::uint32_t kInitExt = 1u << 30;
constexpr std::uint32_t kTimeoutBit2 = 1u << 10; // FUSE_REQUEST_TIMEOUT, bit 42

template <typename T>
void put(std::vector<unsigned char>& b, std::size_t at, T v)
{
    std::memcpy(b.data() + at, &v, sizeof v);
}

template <typename T>
T get(const std::vector<unsigned char>& b, std::size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The kernel's handshake: a 40-byte header, then fuse_init_in.
std::vector<unsigned char> initRequest(std::uint64_t unique, std::uint32_t minor, std::uint32_t flags,
                                       std::uint32_t flags2)
{
    std::vector<unsigned char> b(40 + 64, 0);
    put<std::uint32_t>(b, 0, static_cast<std::uint32_t>(b.size()));
    put<std::uint32_t>(b, 4, 26); // FUSE_INIT
    put<std::uint64_t>(b, 8, unique);
    put<std::uint32_t>(b, 40, 7);
    put<std::uint32_t>(b, 44, minor);
    put<std::uint32_t>(b, 52, flags);
    put<std::uint32_t>(b, 56, flags2);
    return b;
}

struct Reply {
    std::vector<unsigned char> header = std::vector<unsigned char>(16, 0);
    std::vector<unsigned char> body = std::vector<unsigned char>(64, 0);
};

Reply initReply(std::uint64_t unique, std::int32_t error = 0)
{
    Reply r;
    put<std::uint32_t>(r.header, 0, 16 + 64);
    put<std::int32_t>(r.header, 4, error);
    put<std::uint64_t>(r.header, 8, unique);
    put<std::uint32_t>(r.body, 0, 7);
    put<std::uint32_t>(r.body, 4, 38);
    put<std::uint32_t>(r.body, 12, 0x1234);     // flags libfuse chose
    put<std::uint16_t>(r.body, 28, 256);        // max_pages
    return r;
}

// What reaches the kernel when the deadline writes the reply.
std::vector<unsigned char> written(RequestDeadline& d, Reply& r)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    iovec iov[2] = {{r.header.data(), r.header.size()}, {r.body.data(), r.body.size()}};
    const ssize_t n = d.writeReply(fds[1], iov, 2);
    EXPECT_EQ(n, 80);
    std::vector<unsigned char> out(200);
    const ssize_t got = read(fds[0], out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    close(fds[0]);
    close(fds[1]);
    out.erase(out.begin(), out.begin() + std::min<std::size_t>(16, out.size()));
    return out;
}

} // namespace

TEST(RequestDeadline, TheHandshakeCarriesTheBoundOnlyWhereTheKernelOffersIt)
{
    struct Case {
        const char* what;
        std::uint16_t seconds;
        std::uint32_t minor, flags, flags2;
        std::int32_t error;
        bool amended;
    } const cases[] = {
        {"offered", 60, 45, kInitExt, kTimeoutBit2 | 0x3, 0, true},
        {"offered at the first minor that has it", 7, 43, kInitExt, kTimeoutBit2, 0, true},
        {"the kernel has no timeouts", 60, 45, kInitExt, 0x3, 0, false},
        {"no extended flags", 60, 45, 0, kTimeoutBit2, 0, false},
        {"older protocol", 60, 42, kInitExt, kTimeoutBit2, 0, false},
        {"no bound asked for", 0, 45, kInitExt, kTimeoutBit2, 0, false},
        {"the handshake failed", 60, 45, kInitExt, kTimeoutBit2, -71, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestDeadline d(c.seconds);
        const std::vector<unsigned char> request = initRequest(99, c.minor, c.flags, c.flags2);
        d.sawRequest(request.data(), request.size());
        Reply reply = initReply(99, c.error);
        const std::vector<unsigned char> sent = written(d, reply);
        ASSERT_EQ(sent.size(), 64u);
        EXPECT_EQ(d.enforced(), c.amended);
        if (c.amended) {
            EXPECT_EQ(get<std::uint32_t>(sent, 12), 0x1234u | kInitExt);
            EXPECT_EQ(get<std::uint32_t>(sent, 32), kTimeoutBit2);
            EXPECT_EQ(get<std::uint16_t>(sent, 40), c.seconds);
            // The rest as libfuse wrote it.
            EXPECT_EQ(get<std::uint16_t>(sent, 28), 256);
            EXPECT_EQ(get<std::uint32_t>(sent, 4), 38u);
            // libfuse's own buffer is left as it was.
            EXPECT_EQ(get<std::uint32_t>(reply.body, 32), 0u);
        } else {
            EXPECT_EQ(sent, reply.body);
        }
    }
}

TEST(RequestDeadline, OnlyTheHandshakesReplyIsTouched)
{
    RequestDeadline d(30);
    // Before any handshake is seen, a reply passes as it is.
    Reply early = initReply(5);
    EXPECT_EQ(written(d, early), early.body);
    EXPECT_FALSE(d.enforced());

    const std::vector<unsigned char> request = initRequest(8, 45, kInitExt, kTimeoutBit2);
    d.sawRequest(request.data(), request.size());
    // Another request's reply, even one of the handshake's shape, is not the handshake's.
    Reply other = initReply(9);
    EXPECT_EQ(written(d, other), other.body);
    EXPECT_FALSE(d.enforced());
    // A request too short to be a handshake is ignored.
    d.sawRequest(request.data(), 20);

    Reply handshake = initReply(8);
    EXPECT_EQ(get<std::uint16_t>(written(d, handshake), 40), 30);
    EXPECT_TRUE(d.enforced());
    // Once answered, never again: a later reply with the same number passes unchanged.
    Reply again = initReply(8);
    EXPECT_EQ(written(d, again), again.body);
}
