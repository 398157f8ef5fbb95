// SPDX-License-Identifier: MIT
#pragma once

#include "image/name_check.h"
#include "image/volume.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace zivu {

struct ScanFigures {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::uint64_t totalBytes = 0; // ImageTotalBytes
    // The size figure while the walk runs: it follows entries of other attributes than 128
    // only, and shows totalBytes once the walk is done.
    std::optional<std::uint64_t> shownBytes;
    QString title; // XbeTitleText

    std::uint64_t totalKb() const { return totalBytes / 1024; } // progress maxima
};

struct ScanResult {
    ScanFigures figures;
    std::optional<QString> damage; // the walk's error: no final figures then
    NameFindings names;            // every name a run would meet, counted
};

// Walks the whole tree once, checking every name on the way. `progress` sees the figures as they climb (call often;
// throttle in the caller).
ScanResult ScanImage(const LoadedImage& image, const MessageTable& messages,
                     const std::function<void(const ScanFigures&)>& progress = {});

} // namespace zivu
