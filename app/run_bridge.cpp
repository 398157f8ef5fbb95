// SPDX-License-Identifier: MIT
#include "app/run_bridge.h"

#include "app/main_window.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <cerrno>
#include <sys/stat.h>
#include <utility>

namespace zivu {

namespace {
template <typename F>
void post(TForm1& w, F&& f)
{
    QMetaObject::invokeMethod(&w, std::forward<F>(f), Qt::QueuedConnection);
}
} // namespace

void RunBridge::setRenameText(const QString& text)
{
    QMutexLocker lock(&textMutex_);
    renameText_ = text;
}

QString RunBridge::renameText()
{
    QMutexLocker lock(&textMutex_);
    return renameText_;
}

void RunBridge::setClosing()
{
    closing_.store(true);
    QMutexLocker lock(&boxMutex_);
    boxDone_.wakeAll();
}

namespace {
// Counts come ten times a second while an upload moves; a throttled console takes its
// bytes in bursts, about a second apart.
constexpr std::int64_t kMovingForMs = 2500;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void RunBridge::reset(const QByteArray& outputDir)
{
    lastWorkPost_.reset();
    heldWork_.reset();
    consoleContacted_.store(false);
    uploading_.store(false);
    QMutexLocker lock(&madeMutex_);
    outputDir_ = outputDir;
    made_ = {};
}

bool RunBridge::transferMoving() const
{
    return uploading_.load() && steadyMs() - lastCountMs_.load() < kMovingForMs;
}

RunBridge::Leftovers RunBridge::leftovers()
{
    QMutexLocker lock(&madeMutex_);
    return std::exchange(made_, {});
}

void RunBridge::localFolderMade(const std::string& path)
{
    QMutexLocker lock(&madeMutex_);
    made_.folders.push_back(outputDir_ + '/' + QByteArray::fromStdString(path));
}

void RunBridge::localFileStarting(const std::string& path)
{
    QMutexLocker lock(&madeMutex_);
    const QByteArray file = outputDir_ + '/' + QByteArray::fromStdString(path);
    // A file that was there before the run is not the run's to remove.
    struct stat st {};
    made_.file = ::lstat(file.constData(), &st) != 0 && errno == ENOENT ? file : QByteArray();
}

void RunBridge::answerBox(bool ok)
{
    QMutexLocker lock(&boxMutex_);
    boxAnswered_ = true;
    boxOk_ = ok;
    boxDone_.wakeAll();
}

void RunBridge::statusText(const QString& text)
{
    post(window_, [w = &window_, text] { w->setPanelText(0, text); });
}

void RunBridge::panel1Text(const QString& text)
{
    post(window_, [w = &window_, text] { w->setPanelText(1, text); });
}

void RunBridge::clockStarted()
{
    post(window_, [w = &window_] { w->startClock(); });
}

void RunBridge::clockStopped()
{
    post(window_, [w = &window_] { w->stopClock(); });
}

void RunBridge::abortEnabled()
{
    post(window_, [w = &window_] { w->AbortButton->setEnabled(true); });
}

void RunBridge::runTotal(std::uint64_t totalKb)
{
    post(window_, [w = &window_, totalKb] {
        w->ProgressBar1->setMaximumKb(totalKb);
        w->ProgressBar3->setMaximumKb(totalKb);
    });
}

void RunBridge::extractionProgress(std::uint64_t fileKb)
{
    post(window_, [w = &window_, fileKb] { w->ProgressBar1->addKb(fileKb); });
}

void RunBridge::workBegin(std::uint64_t fileKb)
{
    lastCountMs_.store(steadyMs());
    uploading_.store(true);
    flushWork();
    post(window_, [w = &window_, fileKb] { w->IdFTP1WorkBegin(fileKb); });
}

void RunBridge::work(std::uint64_t countKb, const QString& panelText, const QString& speedText)
{
    lastCountMs_.store(steadyMs());
    if (abort_.load())
        return; // the figures stand still; the count only says the upload moves
    const auto now = std::chrono::steady_clock::now();
    WorkFigures figures{countKb, panelText, speedText};
    if (!lastWorkPost_ || now - *lastWorkPost_ >= kWorkInterval) {
        heldWork_.reset();
        lastWorkPost_ = now;
        postWork(figures);
        return;
    }
    // An empty speed leaves the label as it was, so a held speed stays.
    if (figures.speed.isEmpty() && heldWork_)
        figures.speed = heldWork_->speed;
    heldWork_ = figures;
}

void RunBridge::flushWork()
{
    if (heldWork_) {
        postWork(*heldWork_);
        heldWork_.reset();
    }
    lastWorkPost_.reset();
}

void RunBridge::postWork(const WorkFigures& f)
{
    post(window_, [w = &window_, f] { w->IdFTP1Work(f.countKb, f.panel, f.speed); });
}

void RunBridge::workEnd()
{
    uploading_.store(false);
    flushWork();
    post(window_, [w = &window_] { w->IdFTP1WorkEnd(); });
}

void RunBridge::uploadSkipped(std::uint64_t fileKb)
{
    post(window_, [w = &window_, fileKb] { w->ProgressBar3->addKb(fileKb); });
}

void RunBridge::speedCleared()
{
    post(window_, [w = &window_] { w->AvSpeedLabel->clear(); });
}

void RunBridge::barsReset(bool bar1, bool bar2, bool bar3)
{
    post(window_, [w = &window_, bar1, bar2, bar3] {
        if (bar1)
            w->ProgressBar1->setPositionKb(0);
        if (bar2)
            w->ProgressBar2->setPositionKb(0);
        if (bar3)
            w->ProgressBar3->setPositionKb(0);
    });
}

template <typename Show>
bool RunBridge::waitForBox(Show show)
{
    QMutexLocker lock(&boxMutex_);
    if (closing_.load())
        return false;
    boxAnswered_ = false;
    boxOk_ = false;
    // The box is shown on the GUI thread; this thread waits for its answer or for the
    // window closing, never for the GUI thread itself, so neither can block the other.
    post(window_, std::move(show));
    while (!boxAnswered_ && !closing_.load())
        boxDone_.wait(&boxMutex_);
    return boxAnswered_ && boxOk_;
}

bool RunBridge::informationBox(const QString& text)
{
    return waitForBox([w = &window_, text] { w->showRunBox(text); });
}

bool RunBridge::resumeExistingFolder()
{
    // Closed without an answer is No: the run ends as a refused MKD ends it.
    return waitForBox([w = &window_] { w->showResumeBox(); });
}

} // namespace zivu
