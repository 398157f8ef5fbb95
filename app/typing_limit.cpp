// SPDX-License-Identifier: MIT
#include "app/typing_limit.h"

#include <QLineEdit>
#include <algorithm>

namespace zivu {

TypingLimit::TypingLimit(int limit, QLineEdit* edit) : QValidator(edit), limit_(limit), edit_(edit)
{
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { shownLength_ = t.size(); });
}

QValidator::State TypingLimit::validate(QString& input, int& pos) const
{
    // The edit already holds the changed text here; the length before it is ours.
    const qsizetype allowed = std::max<qsizetype>(limit_, shownLength_);
    if (input.size() <= allowed)
        return Acceptable;
    // setText() clears the edit's undo history before it asks us; a user's insert (typed,
    // pasted or dropped) has just been recorded in it. The program's texts stay whole.
    if (!edit_->isUndoAvailable())
        return Invalid;
    // What was inserted ends at the cursor: drop its tail, so the rest of the text stays.
    const qsizetype excess = input.size() - allowed;
    if (pos < excess || pos > input.size())
        return Invalid;
    input.remove(pos - excess, excess);
    pos -= static_cast<int>(excess);
    return Acceptable;
}

} // namespace zivu
