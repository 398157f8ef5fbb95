// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace zivu {

class LanguageFile;

// One text of the window, by its language-file key ("Label1_Caption", "RadioGroup_Items[0]").
struct FormText {
    QString key;
    QString text;
};

// What the window hands to the language file: its font and its texts in window order,
// Form1_Caption first. The language pass replaces them in place.
struct FormTexts {
    QString fontName;
    int fontSize = 0; // points
    std::vector<FormText> texts;
};

// The window's keys in window order.
QStringList formTextKeys();
// The window's built-in English texts, keys as formTextKeys().
FormTexts defaultFormTexts();

// Font name, font size, then the texts in order, each through ReadOrAddEntry, as one pass.
// A font size that is missing, zero or not a whole number (decimal, or hex after "$", "0x",
// "0X") is replaced in the file by the current size, which stays. A negative size is taken
// as written; what it means is the window's business.
void applyFormTexts(LanguageFile& file, FormTexts& form);

} // namespace zivu
