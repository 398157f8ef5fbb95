// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace zivu {

// What a run has done so far, for its events and its result.
struct RunTally {
    std::uint64_t bytesSent = 0;
    std::uint64_t filesSent = 0;
    std::uint64_t filesSkipped = 0; // a resume found them on the console
    std::uint64_t bytesSkipped = 0;

    void sent(std::uint64_t size)
    {
        bytesSent += size;
        ++filesSent;
    }
    void skipped(std::uint64_t size)
    {
        bytesSkipped += size;
        ++filesSkipped;
    }
    // On the console: what went up and what a resume found there.
    std::uint64_t there() const { return bytesSent + bytesSkipped; }
    std::uint64_t missingOf(std::uint64_t total) const { return total > there() ? total - there() : 0; }
};

} // namespace zivu
