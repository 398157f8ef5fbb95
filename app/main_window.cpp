// SPDX-License-Identifier: MIT
#include "app/main_window.h"

#include "app/app_icon.h"
#include "app/console_address.h"
#include "app/data_folder.h"
#include "app/form_layout.h"
#include "app/message_box.h"
#include "app/settings_file.h"
#include "image/names.h"
#include "extract/extraction_run.h"
#include "extract/run_preflight.h"
#include "text/engine_error.h"
#include "text/progress_text.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr auto kFigureInterval = std::chrono::milliseconds(50);
constexpr int kDeleAfterCutMs = 3000;

template <typename F>
void post(QObject* to, F&& f)
{
    QMetaObject::invokeMethod(to, std::forward<F>(f), Qt::QueuedConnection);
}

QString errorText(const std::exception& e)
{
    if (const auto* engine = dynamic_cast<const EngineError*>(&e))
        return engine->text();
    return QString::fromLocal8Bit(e.what());
}

// Qt's labels break lines at LF only; the texts join their lines with a CR.
QString shownLines(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

TForm1::TForm1(WindowOptions options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      bridge_(*this),
      passwords_(options_.secretStoreTimeoutMs, options_.secretStoreService)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(appIcon());
    setAcceptDrops(true); // an image dropped on the window loads
    // The open dialog's own boxes are placed and painted as the window's are.
    qApp->installEventFilter(new BoxWatch(this));
    // The task bar shows the native title; the caption is drawn on the title strip.
    setWindowTitle(kApplicationTitle);
    caption_ = kCaption;
    move(options_.position);
    setMinimumSize(130, 50);
    setMaximumSize(1024, 768);
    resize(kWindowWidth, kWindowHeight);

    // The output folder comes before anything that can fail, so no run can start without it.
    const QString programFolder = options_.programFolder.isEmpty() ? QCoreApplication::applicationDirPath()
                                                                   : options_.programFolder;
    const DataPlaces places = chooseDataPlaces(programFolder, options_.places);
    dataFolder_ = places.settingsFolder;
    localPath_ = places.localFolder + QLatin1Char('/');
    portable_ = places.portable;

    buildControls();
    setWindowFont(QFont(QStringLiteral("MS Sans Serif"), 8));
    fitControls(); // also when the language file's pass below fails
    recordDesign();

    // The language file's pass over the design, as the window is built.
    try {
        applyLanguageFile(false);
    } catch (const std::exception& e) {
        buildPassError_ = errorText(e);
    }

    FormCreate();
    placesNotice();
}

TForm1::~TForm1()
{
    if (worker_) {
        bridge_.setAbort(true);
        bridge_.setClosing();
        if (run_)
            run_->cancel();
        worker_->wait();
    }
}

QString TForm1::settingsPath() const
{
    return QDir(dataFolder_).filePath(QStringLiteral("settings.txt"));
}

QString TForm1::languagePath() const
{
    return QDir(dataFolder_).filePath(QStringLiteral("language.ini"));
}

QString TForm1::panelText(int panel) const
{
    return panelTexts_[panel];
}

int TForm1::extractionMode() const
{
    return RadioGroupButtons->checkedId();
}

void TForm1::setPanelText(int panel, const QString& text)
{
    panelTexts_[panel] = text;
    QLabel* p = StatusPanels[panel];
    // Long texts (a damaged image's, say) end in an ellipsis at the panel's edge; hovering
    // shows all.
    const int room = p->contentsRect().width() - 2 * p->margin();
    const QFontMetrics fm = p->fontMetrics();
    const QString oneLine = shownLines(text).replace(u'\n', u' ');
    if (fm.horizontalAdvance(oneLine) > room) {
        p->setText(fm.elidedText(oneLine, Qt::ElideRight, room));
        p->setToolTip(plainTip(text));
    } else {
        p->setText(text);
        p->setToolTip(QString());
    }
}

// ---------------------------------------------------------------- start

void TForm1::FormCreate()
{
    // 1. The language file: the build's pass failing counts as this step failing.
    if (buildPassError_) {
        errorBox(*buildPassError_);
        return;
    }
    try {
        applyLanguageFile(true);
    } catch (const std::exception& e) {
        errorBox(errorText(e));
        return;
    }
    // 2. The caption, whatever the language file says.
    setCaptions();
    // 3. to 6.
    bridge_.setAbort(false);
    ProgressBar1->setPositionKb(0);
    ProgressBar2->setPositionKb(0);
    ProgressBar3->setPositionKb(0);
    // 7.
    loadSettings();
}

void TForm1::loadSettings()
{
    ConsoleFields fields;
    bool found = false;
    try {
        found = readSettingsFile(settingsPath(), fields);
    } catch (const std::exception& e) {
        errorBox(errorText(e));
        return;
    }
    if (!found) {
        informationBox(messages_.MessageText(QStringLiteral("Str52")) + QLatin1Char('\r') +
                       messages_.MessageText(QStringLiteral("Str53")));
        setPanelText(0, messages_.MessageText(QStringLiteral("Str54")));
        return;
    }
    XboxIPEdit->setText(fields.ip);
    LoginEdit->setText(fields.login);
    PassEdit->setText(fields.password);
    PartEdit->setText(fields.partition);
    if (fields.password.isEmpty()) {
        // A locked store may answer only once its user has unlocked it: the window goes on
        // meanwhile, and takes the answer into a field nobody has typed into yet.
        const PasswordStore::ReadResult stored = passwords_.read(this, [this](const PasswordStore::ReadResult& late) {
            if (!late.answered || late.password.isEmpty() || !PassEdit->text().isEmpty() || PassEdit->isModified())
                return;
            PassEdit->setText(late.password);
            if (panelText(0) == messages_.MessageText(QStringLiteral("Str92")))
                setPanelText(0, messages_.MessageText(QStringLiteral("Str51")));
        });
        if (!stored.answered) {
            setPanelText(0, messages_.MessageText(QStringLiteral("Str92")));
            return;
        }
        PassEdit->setText(stored.password);
    }
    setPanelText(0, messages_.MessageText(QStringLiteral("Str51")));
}

namespace {
const char kNoticeMarker[] = "first-start-notice-shown";
} // namespace

void TForm1::placesNotice()
{
    // A portable install keeps everything beside the program, where its user put it.
    if (portable_)
        return;
    const QString marker = QDir(dataFolder_).filePath(QLatin1String(kNoticeMarker));
    if (QFileInfo::exists(marker))
        return;
    informationBox(messages_.MessageText(QStringLiteral("Str210")) + QLatin1Char('\r') +
                   QDir::toNativeSeparators(dataFolder_) + QLatin1Char('\r') +
                   messages_.MessageText(QStringLiteral("Str211")) + QLatin1Char('\r') +
                   QDir::toNativeSeparators(QDir::cleanPath(localPath_)));
    // Not written: the notice comes again next time, which is all that is lost.
    QFile f(marker);
    if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        f.close();
}

// ---------------------------------------------------------------- boxes

bool TForm1::informationBox(const QString& text, const QString& title)
{
    PlacedBox box(QMessageBox::Information, title, shownLines(text), QMessageBox::Ok, this);
    placeBox(box);
    if (options_.answerBox)
        return options_.answerBox(box);
    box.exec();
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

void TForm1::errorBox(const QString& text)
{
    QString shown = text;
    if (!shown.isEmpty() && shown.back().unicode() > u'.')
        shown += QLatin1Char('.');
    PlacedBox box(QMessageBox::Critical, kApplicationTitle, shownLines(shown), QMessageBox::Ok, this);
    placeBox(box);
    if (options_.answerBox) {
        options_.answerBox(box);
        return;
    }
    box.exec();
}

void TForm1::placeBox(QMessageBox& box)
{
    // Where it will show, as far as its size is known before it shows; it takes its place
    // again once it has its final size.
    box.ensurePolished();
    box.adjustSize();
    placeShownBox(box);
}

void TForm1::showRunBox(const QString& text)
{
    if (bridge_.closing()) {
        bridge_.answerBox(false);
        return;
    }
    bridge_.answerBox(informationBox(text));
}

void TForm1::showResumeBox()
{
    if (bridge_.closing()) {
        bridge_.answerBox(false);
        return;
    }
    PlacedBox box(QMessageBox::Question, kApplicationTitle, shownLines(messages_.MessageText(QStringLiteral("Str160"))),
                  QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    placeBox(box);
    if (options_.answerBox) {
        bridge_.answerBox(options_.answerBox(box));
        return;
    }
    box.exec();
    bridge_.answerBox(box.clickedButton() == box.button(QMessageBox::Yes));
}

// ---------------------------------------------------------------- small handlers

void TForm1::AbortButtonClick()
{
    bridge_.setAbort(true);
    ExtractButton->setEnabled(false);
    AbortButton->setEnabled(false);
    if (!run_ || !bridge_.reachedConsole())
        return; // a local copy sees the flag at its next chunk
    // A transfer that moves goes on to its end; any wait for the console ends now.
    if (bridge_.transferMoving()) {
        setPanelText(0, messages_.MessageText(QStringLiteral("Str220")));
        abortWatch_->start();
    } else {
        cutForAbort();
    }
}

void TForm1::cutForAbort()
{
    abortWatch_->stop();
    if (!run_ || abortCut_)
        return;
    abortCut_ = true;
    run_->cancel();
    // The DELE of a file the cut leaves on the console gets a moment of its own; a console
    // that answers nothing does not hold the abort for its whole time limit.
    QTimer::singleShot(kDeleAfterCutMs, this, [this, run = run_.get()] {
        if (run_.get() == run)
            run->cancel();
    });
}

void TForm1::RadioGroupClick()
{
    ExtractButton->setEnabled(true);
}

void TForm1::RenXBECheckBoxClick()
{
    RenXBEEdit->setEnabled(RenXBECheckBox->isChecked());
}

void TForm1::clearMode()
{
    // Setting the selection from code is not a click: RadioGroupClick does not run.
    RadioGroupButtons->setExclusive(false);
    for (QRadioButton* item : RadioGroupItems)
        item->setChecked(false);
    RadioGroupButtons->setExclusive(true);
    bridge_.setMode(-1);
}

// ---------------------------------------------------------------- settings

void TForm1::SaveButtonClick()
{
    try {
        writeSettingsFile(settingsPath(), {XboxIPEdit->text(), LoginEdit->text(), {}, PartEdit->text()});
    } catch (const std::exception& e) {
        errorBox(errorText(e));
        return;
    }
    // Without a store the password stays in the edit for this session only, never in the file.
    if (savingPassword_) {
        // The store is still busy with the last one; this text follows when it is done.
        passwordSaveAgain_ = true;
        setPanelText(0, messages_.MessageText(QStringLiteral("Str150")));
    } else {
        startPasswordSave();
    }
    LoadxISOButton->setFocus();
}

void TForm1::startPasswordSave()
{
    // The store may open a prompt of its own (a new keyring's password) and answer only
    // when the user has; the window stays live meanwhile.
    // Nothing waits for it: the answer comes through the event loop.
    passwordSaveAgain_ = false;
    savingPassword_ = true;
    setPanelText(0, messages_.MessageText(QStringLiteral("Str150")));
    PasswordStore(options_.secretStoreSaveTimeoutMs, options_.secretStoreService)
        .saveAsync(PassEdit->text(), this, [this](PasswordStore::SaveOutcome outcome) { passwordSaved(outcome); });
}

void TForm1::passwordSaved(PasswordStore::SaveOutcome outcome)
{
    savingPassword_ = false;
    if (passwordSaveAgain_) {
        startPasswordSave();
        return;
    }
    const char* key = "Str56";
    switch (outcome) {
    case PasswordStore::SaveOutcome::Stored:
        key = "Str56";
        break;
    case PasswordStore::SaveOutcome::NoStore:
        key = "Str91";
        break;
    case PasswordStore::SaveOutcome::Refused:
        key = "Str151";
        break;
    case PasswordStore::SaveOutcome::NoAnswer:
        key = "Str152";
        break;
    }
    setPanelText(0, messages_.MessageText(QString::fromLatin1(key)));
}

// ---------------------------------------------------------------- work on the worker thread

void TForm1::startWorker(std::function<void()> job)
{
    worker_.reset(QThread::create([this, job = std::move(job)] {
        job();
        post(this, [this] { workerDone(); });
    }));
    worker_->start();
}

void TForm1::workerDone()
{
    worker_->wait();
    worker_.reset();
    run_.reset();
    emit workFinished();
    if (closeRequested_)
        close();
}

QString TForm1::chooseImageFile()
{
    QString chosen;
    // The dialog opens where the last image was.
    if (!lastFileName_.isEmpty())
        OpenDialog1->setDirectory(QFileInfo(lastFileName_).absolutePath());
    if (options_.chooseFile) {
        chosen = options_.chooseFile(*OpenDialog1);
    } else if (OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty()) {
        chosen = OpenDialog1->selectedFiles().constFirst();
    }
    // A cancelled dialog keeps the name chosen before, and that image loads again.
    if (!chosen.isEmpty())
        lastFileName_ = chosen;
    return lastFileName_;
}

void TForm1::LoadxISOButtonClick()
{
    if (isBusy())
        return; // the run or scan in progress owns the image
    const QString before = lastFileName_;
    const QString chosen = chooseImageFile();
    // The image loaded again keeps the bytes it was opened by, which its text may have lost.
    if (!chosen.isEmpty() && chosen == before && !lastNativeName_.isEmpty())
        openImageNative(lastNativeName_);
    else
        openImage(chosen);
}

void TForm1::openImage(const QString& path)
{
    if (path.isEmpty())
        return;
    openImageNative(QFile::encodeName(path));
}

void TForm1::openImageNative(const QByteArray& nativePath)
{
    if (isBusy() || nativePath.isEmpty())
        return;
    const QString path = QFile::decodeName(nativePath);
    lastFileName_ = path;
    lastNativeName_ = nativePath;

    bridge_.setAbort(false);
    image_.reset();
    ProgressBar3->setPositionKb(0);
    ExtractButton->setEnabled(false);
    // Until this load has passed every check, no run may start on it.
    RadioGroup->setEnabled(false);
    clearMode();

    // A name that is text loads by it as it always did; other bytes are shown escaped.
    const bool asText = QFile::encodeName(path) == nativePath;
    const QString shown = asText ? path : showName(nativePath.toStdString());
    startWorker([this, nativePath, asText, path, shown] { loadAndScan(nativePath, asText, path, shown); });
}

void TForm1::loadAndScan(const QByteArray& nativePath, bool asText, const QString& path, const QString& shown)
{
    const MessageTable* messages = &messages_;
    LoadReport report;
    try {
        report = asText ? loadImage(path, *messages) : loadImageNative(nativePath, shown, *messages);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        post(this, [this, text] {
            // That image is closed: nothing of it, or of the one before, stays on screen.
            clearImageTexts();
            setPanelText(0, text);
            errorBox(text);
        });
        return;
    }
    post(this, [this, report] { applyLoadReport(report); });
    if (!report.image)
        return;

    auto last = std::chrono::steady_clock::now() - kFigureInterval;
    ScanResult result;
    try {
        result = ScanImage(*report.image, *messages, [&](const ScanFigures& figures) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < kFigureInterval)
                return;
            last = now;
            post(this, [this, figures] { showScanFigures(figures); });
        });
    } catch (const std::exception& e) {
        result.damage = errorText(e);
    }
    post(this, [this, image = *report.image, result] { applyScan(image, result); });
}

void TForm1::applyLoadReport(const LoadReport& report)
{
    const LoadTexts texts = loadTexts(report, messages_);
    if (!texts.fileLabel.isEmpty())
        setLabel(xISOFilenameLabel, texts.fileLabel);
    if (!texts.headerLabel.isEmpty())
        setLabel(HeaderIDLabel, texts.headerLabel);
    if (!texts.tailLabel.isEmpty())
        setLabel(TailIDLabel, texts.tailLabel);
    if (!report.sizeOk)
        AbortButton->setEnabled(false);
    if (report.image)
        setPanelText(0, messages_.MessageText(QStringLiteral("Str19")));
    else if (!texts.status.isEmpty())
        setPanelText(0, texts.status);
}

void TForm1::clearImageTexts()
{
    for (QLabel* l :
         {xISOFilenameLabel, HeaderIDLabel, TailIDLabel, NumFilesLabel, NumFoldersLabel, xISOSizeLabel, XBETitleLabel})
        setLabel(l, QString());
}

void TForm1::showScanFigures(const ScanFigures& figures)
{
    setLabel(NumFilesLabel, QString::number(figures.files));
    setLabel(NumFoldersLabel, QString::number(figures.folders));
    // While the walk runs the size follows other entries than plain files only.
    if (figures.shownBytes)
        setLabel(xISOSizeLabel, sizeKbText(*figures.shownBytes));
    if (!figures.title.isEmpty())
        setLabel(XBETitleLabel, figures.title);
}

void TForm1::applyScan(const LoadedImage& image, const ScanResult& result)
{
    if (result.damage) {
        // Said as a failed open says it: nothing of the image stays on screen, and the mode
        // group stays off, since nothing may run on a damaged tree.
        clearImageTexts();
        setPanelText(0, *result.damage);
        errorBox(*result.damage);
        return;
    }
    showScanFigures(result.figures);
    setLabel(xISOSizeLabel, sizeKbText(result.figures.totalBytes));
    // Also when empty: a title found in the image loaded before must not stay.
    setLabel(XBETitleLabel, result.figures.title);
    imageTotalBytes_ = result.figures.totalBytes;
    imageNames_ = result.names;
    ProgressBar1->setMaximumKb(result.figures.totalKb());
    ProgressBar3->setMaximumKb(result.figures.totalKb());
    setPanelText(0, messages_.MessageText(QStringLiteral("Str4")));
    RenXBECheckBox->setEnabled(true);
    RadioGroup->setEnabled(true);
    image_ = image;
}

// ---------------------------------------------------------------- the run

void TForm1::ExtractButtonClick()
{
    if (isBusy())
        return; // one run at a time: a second would share the output tree and the console
    if (!image_) {
        setPanelText(0, messages_.MessageText(QStringLiteral("Str90")));
        return;
    }
    ExtractButton->setFocus();

    const bool upload = RadioGroupButtons->checkedId() == 1;
    if (refusedBeforeRun(upload))
        return;
    if (const std::optional<ConsoleSettings> console = consoleFromFields(upload))
        startRun(*console);
}

bool TForm1::refusedBeforeRun(bool upload)
{
    // Names the run would refuse on its way are refused before anything is written or sent.
    RunRequest request;
    request.image = &*image_;
    request.names = &imageNames_;
    request.mode = upload ? Mode::Vexlo : Mode::Local;
    request.partition = PartEdit->text().toUtf8();
    request.gameDir = XboxDirEdit->text().toUtf8();
    const std::vector<RunRefusal> refusals = runRefusals(request, messages_);
    if (refusals.empty())
        return false;
    QStringList texts;
    bool gameFolderRefused = false;
    for (const RunRefusal& r : refusals) {
        texts << r.error.text();
        gameFolderRefused = gameFolderRefused || r.field == RunRefusal::Field::GameFolder;
    }
    errorBox(texts.join(u'\n'));
    if (gameFolderRefused)
        XboxDirEdit->setFocus();
    return true;
}

std::optional<ConsoleSettings> TForm1::consoleFromFields(bool upload)
{
    // The Xbox IP field takes HOST or HOST:PORT; the default port is the console's 21.
    const std::optional<ConsoleAddress> address = parseConsoleAddress(XboxIPEdit->text(), options_.consolePort);
    if (upload && !address) {
        errorBox(messages_.format(QStringLiteral("Str153"), {XboxIPEdit->text()}));
        XboxIPEdit->setFocus();
        return std::nullopt;
    }

    ConsoleSettings console;
    console.host = address ? address->host : XboxIPEdit->text();
    console.port = address ? address->port : options_.consolePort;
    console.user = LoginEdit->text().toUtf8();
    console.password = PassEdit->text().toUtf8();
    console.partition = PartEdit->text().toUtf8();
    console.gameDir = XboxDirEdit->text().toUtf8();
    return console;
}

void TForm1::startRun(const ConsoleSettings& console)
{
    QByteArray outputDir = QFile::encodeName(localPath_);
    while (outputDir.size() > 1 && outputDir.endsWith('/'))
        outputDir.chop(1);
    bridge_.reset(outputDir);
    abortCut_ = false;
    bridge_.setMode(RadioGroupButtons->checkedId());
    bridge_.setRename(RenXBECheckBox->isChecked());
    bridge_.setRenameText(RenXBEEdit->text());
    run_ = std::make_unique<ExtractionRun>(*image_, imageTotalBytes_, localPath_, console, runView_, messages_);

    ExtractionRun* run = run_.get();
    startWorker([this, run] {
        std::optional<RunResult> result;
        QString error;
        bool cancelled = false; // the error is the cut itself, nothing more
        try {
            result = run->run();
        } catch (const std::exception& e) {
            error = errorText(e);
            if (error.isEmpty())
                error = messages_.MessageText(QStringLiteral("Str646"));
            // A cut that something else went wrong after still has that said.
            if (const auto* engine = dynamic_cast<const EngineError*>(&e))
                cancelled = engine->kind() == ErrorKind::Cancelled &&
                            engine->text() == messages_.format(engine->key(), engine->args());
        }
        post(this, [this, result, error, cancelled] { runEnded(result, error, cancelled); });
    });
}

void TForm1::runEnded(const std::optional<RunResult>& result, const QString& error, bool cancelled)
{
    abortWatch_->stop();
    // Whatever the ending, the clock says the run is over.
    stopClock();
    removeLeftovers();
    if (!result && abortCut_ && !closeRequested_) {
        // An Abort that cut a wait: the abort ending, with what the cut left on the console.
        setPanelText(0, messages_.MessageText(QStringLiteral("Str41")));
        setPanelText(1, messages_.MessageText(QStringLiteral("Str41")));
        for (KbProgressBar* b : {ProgressBar1, ProgressBar2, ProgressBar3})
            b->setPositionKb(0);
        AvSpeedLabel->clear();
        QString text = messages_.MessageText(QStringLiteral("Str6")) + u'\n' +
                       messages_.MessageText(QStringLiteral("Str7"));
        if (!cancelled)
            text += u'\n' + error;
        if (informationBox(text) && image_)
            ExtractButton->setEnabled(true);
        return;
    }
    if (!result) {
        // The image stays open: Extract may try again. The status line no longer says the
        // run is on its way.
        setPanelText(0, error);
        if (!closeRequested_)
            errorBox(error);
        return;
    }
    if (result->outcome == RunOutcome::Aborted) {
        if (result->abortConfirmed && image_)
            ExtractButton->setEnabled(true);
        return;
    }
    // A finished run closes the image; the next run needs a new load.
    image_.reset();
}

void TForm1::removeLeftovers()
{
    // A transfer run keeps no local copy: what it made and left on its way goes, on every
    // ending. Only emptied folders are removed, so nothing else in them is touched.
    if (!bridge_.reachedConsole())
        return;
    const RunBridge::Leftovers made = bridge_.leftovers();
    struct stat st {};
    // A run switched to Local on its way keeps its files as a Local run does.
    if (bridge_.extractionMode() == 1 && !made.file.isEmpty() && ::lstat(made.file.constData(), &st) == 0 &&
        S_ISREG(st.st_mode))
        ::unlink(made.file.constData());
    for (auto it = made.folders.rbegin(); it != made.folders.rend(); ++it)
        ::rmdir(it->constData());
}

void TForm1::startClock()
{
    ElapsedLabel->clear();
    runClock_.start();
    Timer1->start();
}

void TForm1::stopClock()
{
    Timer1->stop();
}

void TForm1::Timer1Timer()
{
    setLabel(ElapsedLabel, elapsedText(runClock_.elapsed(), locale()));
}

void TForm1::IdFTP1WorkBegin(std::uint64_t fileKb)
{
    ProgressBar2->setMaximumKb(fileKb);
    ProgressBar2->setPositionKb(0);
}

void TForm1::IdFTP1Work(std::uint64_t countKb, const QString& panelText, const QString& speedText)
{
    if (bridge_.abortSet())
        return; // the upload goes on, the figures stand still
    if (!speedText.isEmpty())
        setLabel(AvSpeedLabel, speedText);
    setPanelText(1, panelText);
    ProgressBar2->setPositionKb(countKb);
}

void TForm1::IdFTP1WorkEnd()
{
    ProgressBar3->addKb(ProgressBar2->maximumKb());
    ProgressBar2->setPositionKb(0);
}

// ---------------------------------------------------------------- dropped images

// The one local file dropped, as file-system bytes, else nothing. From the URL's encoded
// form: the bytes of a name that is not UTF-8 stay percent-encoded there, and only there.
static QByteArray droppedFile(const QMimeData* data)
{
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return {};
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile())
        return {};
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

void TForm1::dragEnterEvent(QDragEnterEvent* e)
{
    if (!isBusy() && !droppedFile(e->mimeData()).isEmpty())
        e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e)
{
    const QByteArray path = droppedFile(e->mimeData());
    if (isBusy() || path.isEmpty())
        return;
    e->acceptProposedAction();
    openImageNative(path);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e)
{
    if (e->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(e);
        auto* b = qobject_cast<QAbstractButton*>(watched);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (b && b->isEnabled() && mods == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !key->isAutoRepeat()) {
            b->animateClick();
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

// ---------------------------------------------------------------- closing

void TForm1::closeEvent(QCloseEvent* e)
{
    if (worker_) {
        // Stop the work, cut a transfer, let boxes answer at once; close when it has ended.
        closeRequested_ = true;
        bridge_.setAbort(true);
        bridge_.setClosing();
        if (run_)
            run_->cancel();
        e->ignore();
        return;
    }
    e->accept();
}

} // namespace zivu
