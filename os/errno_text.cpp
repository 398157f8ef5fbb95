// SPDX-License-Identifier: MIT
#include "os/errno_text.h"

#include <cstring>

namespace zivu {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace zivu
