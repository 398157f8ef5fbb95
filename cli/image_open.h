// SPDX-License-Identifier: MIT
#pragma once

#include "image/load_report.h"
#include "image/volume.h"

namespace zivu::cli {

// Loads IMAGE (an argument as argumentsFrom() keeps it) as the window does; throws
// EngineError for anything a load would refuse.
LoadedImage openCheckedImage(const QString& path, LoadReport* report = nullptr);

} // namespace zivu::cli
