// SPDX-License-Identifier: MIT
#pragma once

#include "text/message_table.h"

#include <QString>
#include <cstdint>

namespace zivu {

// What a load found, as the labels need it.
struct LoadFacts {
    QString name;            // the file's name without its folder
    std::uint64_t bytes = 0; // of the file, or of the game partition behind a video partition
    bool sizeOk = false;     // large enough to hold a volume descriptor
    bool headerOk = false;   // the identifier at the descriptor's start (at any partition start)
    bool tailOk = false;     // the identifier at its end
};

// The load's texts; an empty one leaves its label as it was.
struct LoadTexts {
    QString fileLabel; // name, ", ", KB, " Kb"
    QString headerLabel;
    QString tailLabel;
    QString status;
};

LoadTexts loadTexts(const LoadFacts& facts, const MessageTable& messages);

} // namespace zivu
