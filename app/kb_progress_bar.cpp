// SPDX-License-Identifier: MIT
#include "app/kb_progress_bar.h"

#include <algorithm>
#include <limits>

namespace zivu {

KbProgressBar::KbProgressBar(QWidget* parent) : QProgressBar(parent)
{
    setTextVisible(false);
    refresh();
}

void KbProgressBar::setMaximumKb(std::uint64_t max)
{
    max_ = max;
    refresh();
}

void KbProgressBar::setPositionKb(std::uint64_t pos)
{
    pos_ = pos;
    refresh();
}

void KbProgressBar::addKb(std::uint64_t kb)
{
    pos_ = kb > std::numeric_limits<std::uint64_t>::max() - pos_ ? std::numeric_limits<std::uint64_t>::max()
                                                                 : pos_ + kb;
    refresh();
}

void KbProgressBar::refresh()
{
    constexpr std::uint64_t kMaxShown = std::numeric_limits<int>::max();
    const std::uint64_t divisor = max_ > kMaxShown ? (max_ / kMaxShown) + 1 : 1;
    const int shownMax = static_cast<int>(max_ / divisor);
    const int shownPos = static_cast<int>(std::min(pos_, max_) / divisor);
    if (shownMax == 0) {
        setRange(0, 1); // empty rather than busy
        setValue(0);
        return;
    }
    setRange(0, shownMax);
    setValue(shownPos);
}

} // namespace zivu
