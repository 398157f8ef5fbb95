// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

namespace zivu::cli {

// The device ("major:minor") of the topmost mount of zivu on folder, as /proc/self/mountinfo
// lists it; empty when there is none. folder is absolute and without links.
QByteArray zivuMountDevice(const QByteArray& folder);

} // namespace zivu::cli
