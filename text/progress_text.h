// SPDX-License-Identifier: MIT
#pragma once

#include <QLocale>
#include <QString>
#include <cstdint>

namespace zivu {

// Figures shown while a run goes on; the window and the command line share them so both
// read the same. Digits are always ASCII; only separators come from the locale.

// "#.##": no leading zero below 1, at most two decimals, trailing zeros and a bare separator
// dropped, no group separators (1234.5 -> "1234.5", 0.5 -> ".5", 0 -> ""). Rounds value*100
// half away from zero. Negative, NaN and infinite values show as 0.
QString speedText(double kbPerSecond, const QLocale& locale);

// "hh:nn:ss" with the locale's time separator; hours wrap at 24, negative shows 00:00:00.
QString elapsedText(qint64 milliseconds, const QLocale& locale);

// The separator between hours and minutes of the locale's short time format; ":" when that
// format has no single-character separator.
QString timeSeparator(const QLocale& locale);

// "512Kb / 2048Kb": whole kilobytes, truncated.
QString uploadPanelText(std::uint64_t countBytes, std::uint64_t fileBytes);

// "2048 Kb": whole kilobytes, truncated.
QString sizeKbText(std::uint64_t bytes);

} // namespace zivu
