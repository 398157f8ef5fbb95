#pragma once

#include <QString>
#include <string>

namespace zivu {

// A stored name for display only: UTF-8 when it is valid, else Latin-1; control characters
// escaped (\n, \t, \xNN) and backslashes doubled.
QString showName(const std::string& bytes);

} // namespace zivu
