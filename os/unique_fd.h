// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <unistd.h>

namespace zivu {

// A descriptor with one owner, closed with it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // 0, or the errno of a close that failed; a written file's last error can show here.
    // The descriptor is gone either way.
    int closeChecked() noexcept
    {
        const int fd = release();
        if (fd >= 0 && ::close(fd) != 0)
            return errno;
        return 0;
    }

private:
    int fd_ = -1;
};

} // namespace zivu
