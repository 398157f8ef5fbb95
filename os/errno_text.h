// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace zivu {

// The system's text for an errno value, as the user reads it.
QString errnoText(int err);

} // namespace zivu
