// SPDX-License-Identifier: MIT
#pragma once

// The window's design as the layout and the language pass share it.

#include <QString>

class QAbstractButton;

namespace zivu {

constexpr int kFrameWidth = 495;
constexpr int kFrameHeight = 550;
// The frame sits one pixel in from the left, as designed; the window hugs it.
constexpr int kWindowWidth = kFrameWidth + 2;
constexpr int kWindowHeight = kFrameHeight;

inline const QString kCaption = QStringLiteral(".::  zIVU Vexlo v" ZIVU_VERSION "  ::.      Xbox image extractor");

// A button's text before it was shortened to fit.
inline constexpr const char* kFullText = "zivuFullText";
QString fullText(const QAbstractButton* b);

// Tooltips render markup; names from an image or a server must read as they are.
QString plainTip(const QString& text);

} // namespace zivu
