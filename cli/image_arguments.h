// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_convert.h"

#include <QString>
#include <cstdint>

namespace zivu::cli {

// --format as pack and convert take it: plain (also iso, xiso), cci or cso, in any case.
// Throws UsageError for anything else.
ImageFormat parseFormatArgument(const QString& text);

// A size as --split takes it: bytes (4700000000) or binary multiples (64K, 650M, 4G, either
// case). Throws UsageError for anything else, and for a size beyond 64 bits.
std::uint64_t parseSizeArgument(const QString& text);

} // namespace zivu::cli
