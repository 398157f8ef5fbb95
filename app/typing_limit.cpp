#include "app/typing_limit.h"

#include <QLineEdit>
#include <algorithm>

namespace zivu {

TypingLimit::TypingLimit(int limit, QLineEdit* edit) : QValidator(edit), limit_(limit)
{
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { shownLength_ = t.size(); });
}

QValidator::State TypingLimit::validate(QString& input, int&) const
{
    // The edit already holds the changed text here; the length before it is ours.
    const qsizetype allowed = std::max<qsizetype>(limit_, shownLength_);
    return input.size() <= allowed ? Acceptable : Invalid;
}

} // namespace zivu
