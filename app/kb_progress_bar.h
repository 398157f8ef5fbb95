// SPDX-License-Identifier: MIT
#pragma once

#include <QProgressBar>
#include <cstdint>

namespace zivu {

// A bar counted in kilobytes with 64-bit figures. Qt's range is int and a maximum of 0
// would draw a busy bar, so the shown range is scaled down and never 0.
class KbProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit KbProgressBar(QWidget* parent = nullptr);

    std::uint64_t maximumKb() const { return max_; }
    std::uint64_t positionKb() const { return pos_; }
    void setMaximumKb(std::uint64_t max);
    void setPositionKb(std::uint64_t pos);
    void addKb(std::uint64_t kb);

private:
    void refresh();
    std::uint64_t max_ = 100;
    std::uint64_t pos_ = 0;
};

} // namespace zivu
