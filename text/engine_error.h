#pragma once

#include <QString>
#include <stdexcept>

namespace zivu {

// A failure whose text is what the user reads; front ends show it as it stands.
class EngineError : public std::runtime_error {
public:
    explicit EngineError(const QString& text);
    QString text() const;
};

} // namespace zivu
