// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QImage>

namespace zivu {

// The program's icon, drawn at start-up: a disc on a blue tile with an arrow leaving it.
QIcon appIcon();
// One size of it, for the icon files that are installed.
QImage appIconImage(int size);

} // namespace zivu
