#include "text/engine_error.h"

namespace zivu {

EngineError::EngineError(const QString& text) : std::runtime_error(text.toStdString()) {}

QString EngineError::text() const { return QString::fromUtf8(what()); }

} // namespace zivu
