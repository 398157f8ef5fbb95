// SPDX-License-Identifier: MIT
// The labels a load's facts give.
#include "text/load_texts.h"

#include <gtest/gtest.h>

namespace zivu {
namespace {

TEST(LoadTexts, LabelsOfEachFinding)
{
    const MessageTable& m = MessageTable::builtIn();
    const QString wrongSize = m.MessageText(QStringLiteral("Str21"));
    const QString found = m.MessageText(QStringLiteral("Str15"));
    const QString missing = m.MessageText(QStringLiteral("Str14"));
    struct Case {
        LoadFacts facts;
        QString file, header, tail, status; // empty: the label stays as it was
    };
    const Case cases[] = {
        {{QStringLiteral("tiny.iso"), 67528, false, false, false},
         QStringLiteral("tiny.iso, 65 Kb"),
         wrongSize,
         wrongSize,
         m.MessageText(QStringLiteral("Str23"))},
        {{QStringLiteral("junk.iso"), 1 << 20, true, false, false},
         QStringLiteral("junk.iso, 1024 Kb"),
         missing,
         {},
         {}},
        {{QStringLiteral("ok.iso"), 70000, true, true, true},
         QStringLiteral("ok.iso, 68 Kb"),
         found,
         found,
         m.MessageText(QStringLiteral("Str19"))},
        {{QStringLiteral("cut.iso"), 1023, true, true, false},
         QStringLiteral("cut.iso, 0 Kb"),
         found,
         missing,
         m.MessageText(QStringLiteral("Str19"))},
        {{QStringLiteral("big.iso"), 5368709120ull, true, true, true},
         QStringLiteral("big.iso, 5242880 Kb"),
         found,
         found,
         m.MessageText(QStringLiteral("Str19"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facts.name.toStdString());
        const LoadTexts t = loadTexts(c.facts, m);
        EXPECT_EQ(t.fileLabel, c.file);
        EXPECT_EQ(t.headerLabel, c.header);
        EXPECT_EQ(t.tailLabel, c.tail);
        EXPECT_EQ(t.status, c.status);
    }
}

} // namespace
} // namespace zivu
