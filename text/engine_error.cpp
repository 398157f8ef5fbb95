// SPDX-License-Identifier: MIT
#include "text/engine_error.h"

#include "text/message_table.h"

namespace zivu {

EngineError::EngineError(ErrorKind kind, const QString& text) : std::runtime_error(text.toStdString()), kind_(kind) {}

EngineError::EngineError(ErrorKind kind, const MessageTable& messages, const QString& key, QStringList args)
    : EngineError(kind, messages.format(key, args), key, args)
{}

EngineError::EngineError(ErrorKind kind, const QString& text, QString key, QStringList args)
    : std::runtime_error(text.toStdString()), kind_(kind), key_(std::move(key)), args_(std::move(args))
{}

QString EngineError::text() const
{
    return QString::fromUtf8(what());
}

} // namespace zivu
