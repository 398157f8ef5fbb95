// SPDX-License-Identifier: MIT
#include "text/load_texts.h"

namespace zivu {

LoadTexts loadTexts(const LoadFacts& f, const MessageTable& m)
{
    LoadTexts t;
    t.fileLabel = f.name + QStringLiteral(", ") + QString::number(f.bytes / 1024) + QStringLiteral(" Kb");
    if (!f.sizeOk) {
        t.headerLabel = t.tailLabel = m.MessageText(QStringLiteral("Str21"));
        t.status = m.MessageText(QStringLiteral("Str23"));
        return t;
    }
    // No header: the tail was never looked at, and the status stays.
    if (!f.headerOk) {
        t.headerLabel = m.MessageText(QStringLiteral("Str14"));
        return t;
    }
    t.headerLabel = m.MessageText(QStringLiteral("Str15"));
    t.tailLabel = m.MessageText(f.tailOk ? QStringLiteral("Str15") : QStringLiteral("Str14"));
    t.status = m.MessageText(QStringLiteral("Str19"));
    return t;
}

} // namespace zivu
