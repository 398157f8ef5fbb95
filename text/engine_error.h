// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace zivu {

class MessageTable;

// A failure whose text is what the user reads; front ends show it as it stands. Most have a
// kind too: the message key their text was made from, and its arguments, for whoever
// needs to tell failures apart without reading prose.
class EngineError : public std::runtime_error {
public:
    explicit EngineError(const QString& text);
    // The table's text of key with args filled in.
    EngineError(const MessageTable& messages, const QString& key, QStringList args = {});
    // A text of its own, of the kind key.
    EngineError(const QString& text, QString key, QStringList args);
    QString text() const;
    const QString& key() const { return key_; } // empty: a text of no kind
    const QStringList& args() const { return args_; }

private:
    QString key_;
    QStringList args_;
};

} // namespace zivu
