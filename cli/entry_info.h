// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

namespace zivu::cli {

// zivu info IMAGE PATH: one entry's record, its folder table or XBE certificate. Returns the
// exit code; throws EngineError for an image that cannot be read or a PATH it lacks.
int entryInfo(const QString& image, const QString& path, bool json);

} // namespace zivu::cli
