// SPDX-License-Identifier: MIT
#pragma once

#include <QValidator>

class QLineEdit;

namespace zivu {

// Limits what the user types, not what the program sets: a longer value loaded from the
// settings file shows whole, and can still be shortened or edited in place. A paste that
// would pass the limit is cut to it, as typing one key at a time would be.
class TypingLimit : public QValidator {
    Q_OBJECT
public:
    TypingLimit(int limit, QLineEdit* edit);
    State validate(QString& input, int& pos) const override;
    int limit() const { return limit_; }

private:
    int limit_;
    QLineEdit* edit_;
    qsizetype shownLength_ = 0;
};

} // namespace zivu
