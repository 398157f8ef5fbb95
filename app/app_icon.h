#pragma once

#include <QIcon>

namespace zivu {

// The program's icon, drawn at start-up: a disc on a blue tile with an arrow leaving it.
QIcon appIcon();

} // namespace zivu
