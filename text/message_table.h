// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace zivu {

// Texts shown to the user, by key ("Str4", ...). Filled with the built-in texts; the
// language file may replace texts during start-up, after which the table is only read
// (so worker threads may read it without locks).
class MessageTable {
public:
    struct Entry {
        QString key;
        QString text;
    };

    MessageTable();

    // The text of the first entry whose key matches without regard to case; empty when none.
    QString MessageText(const QString& key) const;

    // MessageText(key) with %1, %2... filled in one pass.
    QString format(const QString& key, const QStringList& args) const;

    const std::vector<Entry>& entries() const { return entries_; }
    void setText(std::size_t index, const QString& text);

    static const MessageTable& builtIn();

private:
    std::vector<Entry> entries_;
};

} // namespace zivu
