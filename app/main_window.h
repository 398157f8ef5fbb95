// SPDX-License-Identifier: MIT
#pragma once

#include "app/data_folder.h"
#include "app/form_texts.h"
#include "app/kb_progress_bar.h"
#include "app/password_store.h"
#include "app/run_bridge.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QStatusBar;
class QThread;
class QTimer;

namespace zivu {

class Bevel;
class ExtractionRun;
class SkinFrame;
struct ConsoleSettings;
struct RunResult;

inline const QString kApplicationTitle = QStringLiteral("..:: zIVU Vexlo v" ZIVU_VERSION " ::..");

// What the window is given beyond its design. Users get the defaults; tests and the
// screenshot tool set the rest.
struct WindowOptions {
    QString programFolder;    // empty: the folder of the executable
    PlaceRoots places;        // where an installed window keeps its files
    QPoint position{280, 82}; // where the window opens, if the screen has room
    quint16 consolePort = 21;
    int secretStoreTimeoutMs = 1500; // at start; a later answer still fills the field
    // Save waits this long: the store may be holding its own prompt open for the user.
    int secretStoreSaveTimeoutMs = 120000;
    QString secretStoreService = PasswordStore::kService;
    // Answer the open dialog and the message boxes instead of showing them: the chosen
    // file (empty when cancelled), and whether the box was closed with OK.
    std::function<QString(QFileDialog&)> chooseFile;
    std::function<bool(QMessageBox&)> answerBox;
};

// Where a window whose frame is `frame` goes so that it lies inside `available`, moved no
// further than needed; a frame larger than the area keeps its top-left corner inside it.
QPoint keepInside(const QRect& frame, const QRect& available);

// The main window, Form1.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(WindowOptions options = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    const MessageTable& messages() const { return messages_; }
    // Form1's caption, drawn on the title strip; the native title (the task bar's) is the
    // application title.
    QString caption() const { return caption_; }
    // A password is on its way to the secret store.
    bool savingPassword() const { return savingPassword_; }
    QString panelText(int panel) const;
    QString dataFolder() const { return dataFolder_; }
    QString localPath() const { return localPath_; }
    // settings.txt beside the program (a portable install) rather than in the user's folders.
    bool portable() const { return portable_; }
    QString settingsPath() const;
    QString languagePath() const;
    // A load, scan or run is going on.
    bool isBusy() const { return worker_ != nullptr; }
    bool imageLoaded() const { return image_.has_value(); }
    int extractionMode() const;
    // The mode item's text as the language file gave it (the item may show it tightened).
    QString modeItemText(int i) const { return modeItemTexts_[i]; }

    // Handlers.
    void FormCreate();
    void LoadxISOButtonClick();
    // Loads path as the Load button loads a chosen file (the program's argument, a drop).
    void openImage(const QString& path);
    // The same for a path as file-system bytes: a name that is not UTF-8 opens too.
    void openImageNative(const QByteArray& nativePath);
    void ExtractButtonClick();
    void SaveButtonClick();
    void AbortButtonClick();
    void RadioGroupClick();
    void RenXBECheckBoxClick();
    void Timer1Timer();
    void IdFTP1WorkBegin(std::uint64_t fileKb);
    void IdFTP1Work(std::uint64_t countKb, const QString& panelText, const QString& speedText);
    void IdFTP1WorkEnd();

signals:
    // A load, scan or run has ended (tests wait for it).
    void workFinished();

protected:
    void closeEvent(QCloseEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    friend class RunBridge;

    // Building the controls and fitting them to the font (form_layout.cpp).
    void buildControls();
    void buildScrollBars();
    void buildImageRows();
    void buildModeGroup();
    void buildConsoleFields();
    void buildProgressRows();
    void buildStatusBar();
    void buildOpenDialog();
    void setTabOrders();
    void connectControls();
    void setLabel(QLabel* label, const QString& text);
    void setWindowFont(const QFont& f);
    void fitModeItems();
    void fitControls();
    void fitScanRows();
    void fitConsoleColumn();
    void fitStatusBar();
    static bool isDesignFont(const QFont& f);
    // The 8-point layout as fitControls made it; other fonts scale it.
    void recordDesign();
    bool isStatusPanel(const QWidget* w) const;
    double designScale() const;
    double modeItemsScale() const;
    void scaleDesign();
    void setContentSize(const QSize& content);
    void fitToScreen();
    void placeContent();

    // The language file's texts on the controls (form_texts.cpp).
    void applyLanguageFile(bool withMessages);
    FormTexts formTexts() const;
    void setFormTexts(const FormTexts& form);
    void setFormText(const FormText& t);
    void setCaptions();

    void loadSettings();
    void placesNotice();
    QString chooseImageFile();
    void setPanelText(int panel, const QString& text);
    void clearMode();
    void clearImageTexts();
    void placeBox(QMessageBox& box);
    void startPasswordSave();
    void passwordSaved(PasswordStore::SaveOutcome outcome);
    bool informationBox(const QString& text, const QString& title = QStringLiteral("Information"));
    void errorBox(const QString& text);
    void showRunBox(const QString& text);
    // The run found the game folder on the console: Yes sends only what it lacks.
    void showResumeBox();
    void startClock();
    void stopClock();

    void startWorker(std::function<void()> job);
    void workerDone();
    // On the worker: the image loaded and its tree scanned, each result posted back.
    void loadAndScan(const QByteArray& nativePath, bool asText, const QString& path, const QString& shown);
    void applyLoadReport(const LoadReport& report);
    void showScanFigures(const ScanFigures& figures);
    void applyScan(const LoadedImage& image, const ScanResult& result);
    // What the run would refuse, said in a box before anything is written or sent.
    bool refusedBeforeRun(bool upload);
    // The console's settings from the fields; none when the address cannot be read.
    std::optional<ConsoleSettings> consoleFromFields(bool upload);
    void startRun(const ConsoleSettings& console);
    void runEnded(const std::optional<RunResult>& result, const QString& error, bool cancelled);
    // Abort during a wait for the console: the wait ends now.
    void cutForAbort();
    void removeLeftovers();

    // The controls, by the names the language file knows them by; tests find them by these
    // object names.
    SkinFrame* suiForm1;
    Bevel* Bevel1;
    QPushButton* LoadxISOButton;
    QLabel* Label1;
    QLabel* xISOFilenameLabel;
    Bevel* Bevel4;
    QLabel* Label2;
    QLabel* HeaderIDLabel;
    QLabel* Label3;
    QLabel* TailIDLabel;
    Bevel* Bevel2;
    QLabel* Label5;
    QLabel* NumFilesLabel;
    QLabel* Label6;
    QLabel* NumFoldersLabel;
    QLabel* Label7;
    QLabel* xISOSizeLabel;
    QLabel* Label4;
    QLabel* XBETitleLabel;
    QCheckBox* RenXBECheckBox;
    QLineEdit* RenXBEEdit;
    QLabel* Label9;
    QLabel* Label12;
    QGroupBox* RadioGroup;
    QRadioButton* RadioGroupItems[2];
    QButtonGroup* RadioGroupButtons;
    QLineEdit* XboxIPEdit;
    QLineEdit* PartEdit;
    QLabel* Label10;
    QLabel* Label13;
    QLineEdit* LoginEdit;
    QLineEdit* XboxDirEdit;
    QLabel* Label11;
    QPushButton* SaveButton;
    QLineEdit* PassEdit;
    QLabel* Label8;
    KbProgressBar* ProgressBar1;
    Bevel* Bevel5;
    QLabel* Label14;
    KbProgressBar* ProgressBar2;
    QLabel* Label15;
    KbProgressBar* ProgressBar3;
    QPushButton* AbortButton;
    QLabel* Label18;
    QLabel* ElapsedLabel;
    QPushButton* ExtractButton;
    QLabel* Label16;
    QLabel* AvSpeedLabel;
    QStatusBar* StatusBar1;
    QLabel* StatusPanels[2];
    QFileDialog* OpenDialog1;
    QTimer* Timer1;

    WindowOptions options_;
    MessageTable messages_;
    RunBridge bridge_;
    WindowRunView runView_{bridge_, messages_}; // what the run reports, as the window shows it
    PasswordStore passwords_;
    QString dataFolder_;
    QString localPath_;
    bool portable_ = false;
    QString lastFileName_;
    QByteArray lastNativeName_; // the bytes lastFileName_ came from
    QString caption_;
    QString panelTexts_[2];
    bool placed_ = false;
    bool savingPassword_ = false;
    bool passwordSaveAgain_ = false;
    QString modeItemTexts_[2];
    std::optional<QString> buildPassError_;

    std::optional<LoadedImage> image_;
    std::uint64_t imageTotalBytes_ = 0;
    NameFindings imageNames_; // the loaded image's, from its scan
    std::unique_ptr<QThread> worker_;
    std::unique_ptr<ExtractionRun> run_;
    bool closeRequested_ = false;
    QElapsedTimer runClock_;
    struct Designed {
        QWidget* widget;
        QRect rect;
        int maximumWidth;
    };
    std::vector<Designed> design_;
    // Where a caption's text may reach: right up to x, down to y.
    QPoint captionRoom(const Designed& d) const;
    QSize designFrame_;
    QScrollBar* hScroll_ = nullptr;
    QScrollBar* vScroll_ = nullptr;
    QTimer* abortWatch_ = nullptr; // after an Abort, until the moving transfer stops moving
    bool abortCut_ = false;
};

} // namespace zivu
