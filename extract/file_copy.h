#pragma once

#include <cstdint>
#include <functional>

namespace zivu {

constexpr std::uint64_t kCopyChunk = 4u << 20;

enum class CopyOutcome { Done, Stopped, SourceEnded };

// Copies len bytes at pos of inFd to the end of outFd in chunks of kCopyChunk, so memory
// stays bounded whatever the file's size; `stop` is asked between chunks. Throws
// std::system_error on a read or write error.
CopyOutcome copyRange(int inFd, std::uint64_t pos, std::uint64_t len, int outFd,
                      const std::function<bool()>& stop);

} // namespace zivu
