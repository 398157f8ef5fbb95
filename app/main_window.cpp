// SPDX-License-Identifier: MIT
#include "app/main_window.h"

#include "app/app_icon.h"
#include "app/bevel.h"
#include "app/console_address.h"
#include "app/data_folder.h"
#include "app/message_box.h"
#include "app/settings_file.h"
#include "app/skin_frame.h"
#include "app/typing_limit.h"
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
#include <QScrollBar>
#include <QWheelEvent>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QRegularExpression>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {

namespace {

constexpr int kFrameWidth = 495;
constexpr int kFrameHeight = 550;
// The frame sits one pixel in from the left, as designed; the window hugs it.
constexpr int kWindowWidth = kFrameWidth + 2;
constexpr int kWindowHeight = kFrameHeight;
constexpr auto kFigureInterval = std::chrono::milliseconds(50);
constexpr int kDeleAfterCutMs = 3000;

const QString kCaption = QStringLiteral(".::  zIVU Vexlo v" ZIVU_VERSION "  ::.      Xbox image extractor");
// Beyond this a typing slip in the language file would draw letters wider than any screen.
constexpr int kLargestFontSize = 1000;
// The field is as wide as an IPv4 address with a port; it takes a host name as long as DNS
// allows, with ":" and a port, and scrolls.
const QString kLongestAddress = QStringLiteral("255.255.255.255:65535");
constexpr int kLongestHostField = 253 + 6;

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

// A button's text before it was shortened to fit.
constexpr const char* kFullText = "zivuFullText";
QString fullText(const QAbstractButton* b)
{
    const QVariant v = b->property(kFullText);
    return v.isValid() ? v.toString() : b->text();
}

// A button's own tooltip, shown whenever its text is whole.
constexpr const char* kHint = "zivuHint";
QString hintOf(const QAbstractButton* b)
{
    return b->property(kHint).toString();
}

// A value label, whose long texts end in an ellipsis.
constexpr const char* kElided = "zivuElided";

// Tooltips render markup; names from an image or a server must read as they are.
QString plainTip(const QString& text)
{
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace

QPoint keepInside(const QRect& frame, const QRect& available)
{
    QPoint at = frame.topLeft();
    if (frame.right() > available.right())
        at.rx() -= frame.right() - available.right();
    if (frame.bottom() > available.bottom())
        at.ry() -= frame.bottom() - available.bottom();
    at.setX(std::max(at.x(), available.left()));
    at.setY(std::max(at.y(), available.top()));
    return at;
}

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
        LanguageFile file(languagePath());
        FormTexts form = formTexts();
        file.ApplyFormTexts(form);
        setFormTexts(form);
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

void TForm1::buildControls()
{
    suiForm1 = new SkinFrame(this);
    suiForm1->setObjectName(QStringLiteral("suiForm1"));
    suiForm1->setGeometry(1, 0, kFrameWidth, kFrameHeight);
    suiForm1->setIcon(windowIcon());
    suiForm1->setCaption(caption_);
    QWidget* f = suiForm1;
    // Only where the screen is smaller than the window's content.
    hScroll_ = new QScrollBar(Qt::Horizontal, this);
    vScroll_ = new QScrollBar(Qt::Vertical, this);
    hScroll_->setObjectName(QStringLiteral("FormScrollH"));
    vScroll_->setObjectName(QStringLiteral("FormScrollV"));
    for (QScrollBar* b : {hScroll_, vScroll_}) {
        b->hide();
        connect(b, &QScrollBar::valueChanged, this,
                [this] { suiForm1->move(1 - hScroll_->value(), -vScroll_->value()); });
    }

    auto label = [f](const char* name, int x, int y, const QString& text) {
        auto* l = new QLabel(f);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText);
        l->move(x, y);
        l->setText(text);
        l->adjustSize();
        // Names and titles from an image can be long; they end at the frame's edge.
        l->setMaximumWidth(kFrameWidth - 8 - x);
        return l;
    };
    auto bevel = [f](const char* name, Bevel::Shape shape, int x, int y, int w, int h) {
        auto* b = new Bevel(shape, f);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, w, h);
        return b;
    };
    auto button = [f](const char* name, int x, int y, const QString& text) {
        auto* b = new QPushButton(text, f);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, 80, 27);
        b->setAutoDefault(false);
        return b;
    };
    auto edit = [f](const char* name, int x, int y, int w, int maxLength) {
        auto* e = new QLineEdit(f);
        e->setObjectName(QString::fromLatin1(name));
        e->setGeometry(x, y, w, 19);
        if (maxLength > 0)
            e->setValidator(new TypingLimit(maxLength, e));
        return e;
    };
    auto bar = [f](const char* name, int y) {
        auto* b = new KbProgressBar(f);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(16, y, 465, 12);
        return b;
    };

    Bevel1 = bevel("Bevel1", Bevel::Shape::TopLine, 16, 40, 465, 9);
    LoadxISOButton = button("LoadxISOButton", 16, 56, QStringLiteral("Load zIVU"));
    LoadxISOButton->setToolTip(QStringLiteral("Choose the zIVU to extract"));
    LoadxISOButton->setProperty(kHint, LoadxISOButton->toolTip());
    Label1 = label("Label1", 120, 56, QStringLiteral("File           : "));
    Label1->setMaximumWidth(401);
    xISOFilenameLabel = label("xISOFilenameLabel", 176, 56, {});
    Bevel4 = bevel("Bevel4", Bevel::Shape::TopLine, 120, 72, 361, 9);
    Label2 = label("Label2", 120, 80, QStringLiteral("Header ID: "));
    HeaderIDLabel = label("HeaderIDLabel", 176, 80, {});
    Label3 = label("Label3", 120, 96, QStringLiteral("Tail ID      : "));
    TailIDLabel = label("TailIDLabel", 176, 96, {});
    Bevel2 = bevel("Bevel2", Bevel::Shape::Frame, 16, 120, 465, 106);
    Label5 = label("Label5", 24, 128, QStringLiteral("Number of files     :"));
    NumFilesLabel = label("NumFilesLabel", 136, 128, {});
    Label6 = label("Label6", 24, 144, QStringLiteral("Number of folders :"));
    NumFoldersLabel = label("NumFoldersLabel", 136, 144, {});
    Label7 = label("Label7", 24, 160, QStringLiteral("Total zIVU size     :"));
    xISOSizeLabel = label("xISOSizeLabel", 136, 160, {});
    Label4 = label("Label4", 24, 176, QStringLiteral("XBE title               :"));
    XBETitleLabel = label("XBETitleLabel", 136, 176, {});

    RenXBECheckBox = new QCheckBox(QStringLiteral("Rename XBE :"), f);
    RenXBECheckBox->setObjectName(QStringLiteral("RenXBECheckBox"));
    RenXBECheckBox->setGeometry(24, 200, 97, 17);
    RenXBECheckBox->setFocusPolicy(Qt::StrongFocus);
    RenXBECheckBox->setEnabled(false);
    RenXBEEdit = edit("RenXBEEdit", 136, 200, 337, 40);
    RenXBEEdit->setEnabled(false);

    Label9 = label("Label9", 232, 240, QStringLiteral("Xbox IP:"));
    Label12 = label("Label12", 328, 240, QStringLiteral("Xbox 'partition/dir':"));

    RadioGroup = new QGroupBox(QStringLiteral("Mode:"), f);
    RadioGroup->setObjectName(QStringLiteral("RadioGroup"));
    RadioGroup->setGeometry(16, 250, 209, 106);
    RadioGroupButtons = new QButtonGroup(RadioGroup);
    RadioGroupButtons->setObjectName(QStringLiteral("RadioGroupButtons"));
    auto* items = new QVBoxLayout(RadioGroup);
    items->setContentsMargins(4, 4, 2, 2);
    items->setSpacing(0);
    const QString itemTexts[2] = {QStringLiteral("Local - Extract to Vexlo 'temp' folder"),
                                  QStringLiteral("Vexlo - Extract and transfer 'on-the-fly'")};
    for (int i = 0; i < 2; ++i) {
        modeItemTexts_[i] = itemTexts[i];
        RadioGroupItems[i] = new QRadioButton(itemTexts[i], RadioGroup);
        RadioGroupItems[i]->setObjectName(QStringLiteral("RadioGroupItem%1").arg(i));
        RadioGroupItems[i]->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        RadioGroupButtons->addButton(RadioGroupItems[i], i);
        items->addWidget(RadioGroupItems[i]);
    }
    RadioGroup->setEnabled(false);

    XboxIPEdit = edit("XboxIPEdit", 232, 256, 89, kLongestHostField);
    PartEdit = edit("PartEdit", 328, 256, 153, 255);
    Label10 = label("Label10", 232, 280, QStringLiteral("Login:"));
    Label13 = label("Label13", 328, 280, QStringLiteral("Game dir name:"));
    LoginEdit = edit("LoginEdit", 232, 296, 89, 0);
    XboxDirEdit = edit("XboxDirEdit", 328, 296, 153, 255);
    Label11 = label("Label11", 232, 320, QStringLiteral("Password:"));
    SaveButton = button("SaveButton", 400, 328, QStringLiteral("Save"));
    PassEdit = edit("PassEdit", 232, 336, 89, 0);
    PassEdit->setEchoMode(QLineEdit::Password);
    Label8 = label("Label8", 16, 368, QStringLiteral("zIVU extraction progress:"));
    ProgressBar1 = bar("ProgressBar1", 384);
    Bevel5 = bevel("Bevel5", Bevel::Shape::TopLine, 16, 408, 465, 9);
    Label14 = label("Label14", 16, 424, QStringLiteral("Current file upload progress:"));
    ProgressBar2 = bar("ProgressBar2", 440);
    Label15 = label("Label15", 16, 456, QStringLiteral("Total zIVU upload progress:"));
    ProgressBar3 = bar("ProgressBar3", 472);
    AbortButton = button("AbortButton", 16, 496, QStringLiteral("Abort"));
    AbortButton->setEnabled(false);
    Label18 = label("Label18", 104, 496, QStringLiteral("Elapsed: "));
    ElapsedLabel = label("ElapsedLabel", 192, 496, {});
    ExtractButton = button("ExtractButton", 400, 496, QStringLiteral("Extract"));
    ExtractButton->setEnabled(false);
    Label16 = label("Label16", 104, 512, QStringLiteral("Average speed: "));
    AvSpeedLabel = label("AvSpeedLabel", 192, 512, {});

    StatusBar1 = new QStatusBar(f);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setGeometry(0, 531, 495, 19);
    StatusBar1->setContentsMargins(0, 0, 0, 0);
    const int panelWidths[2] = {300, 150};
    const QString panelStart[2] = {QStringLiteral("."), QStringLiteral("..:: zIVU Vexlo ::..")};
    for (int i = 0; i < 2; ++i) {
        StatusPanels[i] = new QLabel(panelStart[i], StatusBar1);
        StatusPanels[i]->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
        StatusPanels[i]->setTextFormat(Qt::PlainText);
        StatusPanels[i]->setFixedWidth(panelWidths[i]);
        panelTexts_[i] = panelStart[i];
        // Placed by fitControls: the bar's own layout left 12 pixels for a 13-pixel line.
    }

    OpenDialog1 = new QFileDialog(this, QString(), QString());
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // Every kind the window reads first; "All files" too, so images named .img can be chosen.
    OpenDialog1->setNameFilters({QStringLiteral("All images (*.iso *.xiso *.cci *.cso)"),
                                 QStringLiteral("Xbox ISO (zIVU) (*.iSO)"),
                                 QStringLiteral("Other images (*.xiso *.cci *.cso)"), QStringLiteral("All files (*)")});
    // Names match whatever their case: a disc dumped as GAME.ISO is as much an image.
    OpenDialog1->setFilter(OpenDialog1->filter() & ~QDir::CaseSensitive);
    OpenDialog1->setDefaultSuffix(QStringLiteral("iSO"));
    OpenDialog1->setOption(QFileDialog::ReadOnly, false);

    for (QLabel* l : {xISOFilenameLabel, HeaderIDLabel, TailIDLabel, NumFilesLabel, NumFoldersLabel, xISOSizeLabel,
                      XBETitleLabel, ElapsedLabel, AvSpeedLabel})
        l->setProperty(kElided, true);

    abortWatch_ = new QTimer(this);
    abortWatch_->setInterval(100);
    connect(abortWatch_, &QTimer::timeout, this, [this] {
        if (!bridge_.transferMoving())
            cutForAbort();
    });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);

    setTabOrder(LoadxISOButton, XboxIPEdit);
    setTabOrder(XboxIPEdit, LoginEdit);
    setTabOrder(LoginEdit, PassEdit);
    setTabOrder(PassEdit, PartEdit);
    setTabOrder(PartEdit, XboxDirEdit);
    setTabOrder(XboxDirEdit, SaveButton);
    setTabOrder(SaveButton, AbortButton);
    setTabOrder(AbortButton, ExtractButton);
    setTabOrder(ExtractButton, RenXBECheckBox);
    setTabOrder(RenXBECheckBox, RenXBEEdit);
    setTabOrder(RenXBEEdit, RadioGroupItems[0]);
    setTabOrder(RadioGroupItems[0], RadioGroupItems[1]);

    // Return presses the focused button, as Space does.
    for (QAbstractButton* b : suiForm1->findChildren<QAbstractButton*>())
        b->installEventFilter(this);
    for (QRadioButton* item : RadioGroupItems)
        item->installEventFilter(this);

    connect(LoadxISOButton, &QPushButton::clicked, this, &TForm1::LoadxISOButtonClick);
    connect(ExtractButton, &QPushButton::clicked, this, &TForm1::ExtractButtonClick);
    connect(SaveButton, &QPushButton::clicked, this, &TForm1::SaveButtonClick);
    connect(AbortButton, &QPushButton::clicked, this, &TForm1::AbortButtonClick);
    connect(RadioGroupButtons, &QButtonGroup::idClicked, this, &TForm1::RadioGroupClick);
    connect(RenXBECheckBox, &QCheckBox::clicked, this, &TForm1::RenXBECheckBoxClick);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    // The run reads these from its own thread.
    connect(RadioGroupButtons, &QButtonGroup::idToggled, this,
            [this](int, bool) { bridge_.setMode(RadioGroupButtons->checkedId()); });
    connect(RenXBECheckBox, &QCheckBox::toggled, this, [this](bool on) { bridge_.setRename(on); });
    connect(RenXBEEdit, &QLineEdit::textChanged, this, [this](const QString& t) { bridge_.setRenameText(t); });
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

void TForm1::setLabel(QLabel* label, const QString& text)
{
    label->setText(text);
    label->setToolTip(QString());
    label->adjustSize();
    // A long name ends in an ellipsis at the frame's edge; hovering shows all of it.
    // Captions stay whole: the language file's texts are moved to fit instead.
    const int room = label->maximumWidth();
    const QFontMetrics fm = label->fontMetrics();
    if (label->property(kElided).toBool() && !text.contains(u'\n') && fm.horizontalAdvance(text) > room) {
        label->setText(fm.elidedText(text, Qt::ElideRight, room));
        label->setToolTip(plainTip(text));
        label->adjustSize();
    }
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

// ---------------------------------------------------------------- language file

FormTexts TForm1::formTexts() const
{
    FormTexts form;
    const QFont f = font();
    form.fontName = f.family();
    form.fontSize = f.pointSize() > 0 ? f.pointSize() : 8;
    const QStringList keys = formTextKeys();
    for (const QString& key : keys) {
        QString text;
        if (key == QLatin1String("Form1_Caption"))
            text = caption_;
        else if (key == QLatin1String("suiForm1_Caption"))
            text = suiForm1->caption();
        else if (key == QLatin1String("RadioGroup_Caption"))
            text = RadioGroup->title();
        else if (key.startsWith(QLatin1String("RadioGroup_Items[")))
            text = modeItemTexts_[key.mid(17, 1).toInt()];
        else if (key.endsWith(QLatin1String("_Caption"))) {
            const QString name = key.chopped(8);
            if (auto* l = suiForm1->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly))
                text = l->text();
            else if (auto* b = suiForm1->findChild<QAbstractButton*>(name, Qt::FindDirectChildrenOnly))
                text = fullText(b);
        }
        form.texts.push_back({key, text});
    }
    return form;
}

void TForm1::setFormTexts(const FormTexts& form)
{
    QFont f = font();
    if (!form.fontName.isEmpty())
        f.setFamily(form.fontName);
    // A negative size counts pixels, as the file's format has it.
    if (form.fontSize > 0)
        f.setPointSize(std::min(form.fontSize, kLargestFontSize));
    else if (form.fontSize < 0 && form.fontSize >= -96)
        f.setPixelSize(-form.fontSize);
    setWindowFont(f);

    for (const FormText& t : form.texts) {
        const QString& key = t.key;
        if (key == QLatin1String("Form1_Caption"))
            caption_ = t.text;
        else if (key == QLatin1String("suiForm1_Caption"))
            suiForm1->setCaption(t.text);
        else if (key == QLatin1String("RadioGroup_Caption"))
            RadioGroup->setTitle(t.text);
        else if (key.startsWith(QLatin1String("RadioGroup_Items["))) {
            bool ok = false;
            const int i = key.mid(17, key.size() - 18).toInt(&ok);
            if (ok && i >= 0 && i < 2)
                modeItemTexts_[i] = t.text;
        } else if (key.endsWith(QLatin1String("_Caption"))) {
            const QString name = key.chopped(8);
            if (auto* l = suiForm1->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly))
                setLabel(l, t.text);
            else if (auto* b = suiForm1->findChild<QAbstractButton*>(name, Qt::FindDirectChildrenOnly)) {
                b->setText(t.text);
                b->setProperty(kFullText, t.text);
            }
        }
    }
    fitModeItems();
    fitControls();
}

void TForm1::setWindowFont(const QFont& f)
{
    setFont(f);
    // Under a style sheet a parent's font does not reach the children, so the sheet says it.
    QString family = f.family();
    family.remove(QRegularExpression(QStringLiteral("[\"\\\\;{}]")));
    const QString size = f.pointSize() > 0 ? QStringLiteral("%1pt").arg(f.pointSize())
                                           : QStringLiteral("%1px").arg(f.pixelSize());
    setStyleSheet(QStringLiteral("#suiForm1 QWidget { font-family: \"%1\"; font-size: %2; }\n"
                                 "#suiForm1 #Label1, #suiForm1 #Label2, #suiForm1 #Label3 { font-family: \"Microsoft "
                                 "Sans Serif\"; font-size: 8pt; }")
                      .arg(family, size));
}

void TForm1::fitModeItems()
{
    // Where a face is wider than the design's, tighten the letters a little, then cut the
    // end off; the whole text stays in the tooltip.
    const int room = RadioGroup->contentsRect().width() - 4;
    for (int i = 0; i < 2; ++i) {
        QRadioButton* item = RadioGroupItems[i];
        item->ensurePolished(); // the style sheet's font first
        const QString& text = modeItemTexts_[i];
        QFont f = RadioGroup->font();
        item->setFont(f);
        item->setText(text);
        item->setToolTip(QString());
        for (int spacing = 99; item->sizeHint().width() > room && spacing >= 90; --spacing) {
            f.setLetterSpacing(QFont::PercentageSpacing, spacing);
            item->setFont(f);
        }
        if (item->sizeHint().width() > room) {
            const int textRoom = room - (item->sizeHint().width() - item->fontMetrics().horizontalAdvance(text));
            item->setText(item->fontMetrics().elidedText(text, Qt::ElideRight, textRoom));
            item->setToolTip(plainTip(text));
        }
    }
}

void TForm1::fitControls()
{
    // Another face or size than the design's: the whole design grows to fit its texts.
    if (!design_.empty() && !isDesignFont(font())) {
        scaleDesign();
        return;
    }
    // The design's places hold for its 8-point font. Where a text needs more room (a larger
    // font from the language file, a wider face), a control grows inside its group, pushing
    // its neighbours along, and what still does not fit ends in an ellipsis with a tooltip.
    auto fitButton = [](QPushButton* b, const QString& text, int left, int right, bool keepRight) {
        b->setText(text);
        b->setProperty(kFullText, text);
        b->setToolTip(hintOf(b));
        const int cap = right - left;
        int w = std::max(80, b->sizeHint().width());
        if (w > cap) {
            const int frame = b->sizeHint().width() - b->fontMetrics().horizontalAdvance(text);
            b->setText(b->fontMetrics().elidedText(text, Qt::ElideRight, cap - frame));
            b->setToolTip(plainTip(text));
            w = cap;
        }
        const int h = std::max(27, b->sizeHint().height());
        b->setGeometry(keepRight ? b->geometry().right() + 1 - w : b->x(), b->y(), w, h);
    };
    for (QPushButton* b : {LoadxISOButton, AbortButton, SaveButton, ExtractButton})
        b->ensurePolished();
    fitButton(LoadxISOButton, fullText(LoadxISOButton), 16, Label1->x() - 6, false);
    fitButton(AbortButton, fullText(AbortButton), 16, Label18->x() - 4, false);
    fitButton(SaveButton, fullText(SaveButton), PassEdit->x() + PassEdit->width() + 8, 480, true);
    fitButton(ExtractButton, fullText(ExtractButton), 300, 480, true);

    // The scan figures: values start right of the longest caption, rows as tall as a line.
    QLabel* captions[] = {Label5, Label6, Label7, Label4};
    QLabel* values[] = {NumFilesLabel, NumFoldersLabel, xISOSizeLabel, XBETitleLabel};
    int valueLeft = 136;
    int pitch = 16;
    for (QLabel* c : captions) {
        c->ensurePolished();
        c->adjustSize();
        valueLeft = std::max(valueLeft, c->x() + c->width() + 4);
        pitch = std::max(pitch, c->height());
    }
    // Some room for the value is left whatever the caption's size.
    valueLeft = std::min(valueLeft, kFrameWidth - 48);
    for (int i = 0; i < 4; ++i) {
        captions[i]->move(24, 128 + i * pitch);
        values[i]->move(valueLeft, 128 + i * pitch);
        values[i]->setMaximumWidth(kFrameWidth - 8 - valueLeft);
    }
    RenXBECheckBox->ensurePolished();
    const QSize box = RenXBECheckBox->sizeHint();
    const int boxTop = std::max(200, 128 + 4 * pitch + 4);
    // The row is an edit's 19 pixels high; the box grows taller only for a taller text.
    RenXBECheckBox->setGeometry(24, boxTop, std::max(97, box.width()), box.height() > 19 ? box.height() : 17);
    const int editLeft = std::min(std::max(136, RenXBECheckBox->x() + RenXBECheckBox->width() + 4), 473 - 40);
    RenXBEEdit->setGeometry(editLeft, boxTop, 473 - editLeft, std::max(19, RenXBEEdit->sizeHint().height()));
    Bevel2->setGeometry(16, 120, 465, std::max(106, RenXBEEdit->geometry().bottom() + 8 - 120));

    // The Xbox IP field shows the longest address it takes; the column beside it moves
    // right to make room.
    XboxIPEdit->ensurePolished();
    QStyleOptionFrame opt;
    opt.initFrom(XboxIPEdit);
    opt.lineWidth = XboxIPEdit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, XboxIPEdit);
    const QMargins tm = XboxIPEdit->textMargins();
    const int textWidth = XboxIPEdit->fontMetrics().horizontalAdvance(kLongestAddress) + 2 * 2 + 1 + tm.left() +
                          tm.right();
    // The column keeps room for its captions; with a large font the address scrolls instead.
    int column = 100;
    for (QLabel* l : {Label12, Label13}) {
        l->ensurePolished();
        column = std::max(column, l->sizeHint().width());
    }
    const int ipRoom = std::max(89, 481 - 7 - 232 - column);
    const int ipWidth = std::clamp(
        XboxIPEdit->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, QSize(textWidth, 19), XboxIPEdit).width(), 89,
        ipRoom);
    XboxIPEdit->setGeometry(232, XboxIPEdit->y(), ipWidth, XboxIPEdit->height());
    column = std::max(328, 232 + ipWidth + 7);
    for (QWidget* w : {static_cast<QWidget*>(Label12), static_cast<QWidget*>(Label13)}) {
        w->move(column, w->y());
        w->setMaximumWidth(kFrameWidth - 8 - column);
    }
    PartEdit->setGeometry(column, PartEdit->y(), 481 - column, PartEdit->height());
    XboxDirEdit->setGeometry(column, XboxDirEdit->y(), 481 - column, XboxDirEdit->height());

    // Status panels as tall as their text, descenders and underscores included; the bar
    // grows upwards for a larger font.
    int panelHeight = 15;
    for (QLabel* p : StatusPanels) {
        p->ensurePolished();
        const QMargins frame = p->contentsMargins();
        panelHeight = std::max(panelHeight, p->fontMetrics().height() + frame.top() + frame.bottom());
    }
    // For a larger font the bar grows, and the window with it.
    const int barHeight = panelHeight + 4;
    const int grown = std::max(0, barHeight - 19);
    setContentSize(QSize(kFrameWidth, kFrameHeight + grown));
    StatusBar1->setGeometry(0, 531, kFrameWidth, barHeight);
    StatusPanels[0]->setGeometry(2, 2, StatusPanels[0]->width(), panelHeight);
    StatusPanels[1]->setGeometry(2 + StatusPanels[0]->width() + 6, 2, StatusPanels[1]->width(), panelHeight);
}

bool TForm1::isDesignFont(const QFont& f)
{
    return f.family() == QLatin1String("MS Sans Serif") && f.pointSize() == 8;
}

void TForm1::recordDesign()
{
    design_.clear();
    for (QObject* o : suiForm1->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || qobject_cast<TitleButton*>(w))
            continue; // the title strip places its own buttons
        w->ensurePolished();
        design_.push_back({w, w->geometry(), w->maximumWidth()});
    }
    for (QLabel* p : StatusPanels)
        design_.push_back({p, p->geometry(), p->maximumWidth()});
    designFrame_ = suiForm1->size();
}

namespace {

bool isCaption(const QWidget* w)
{
    if (const auto* l = qobject_cast<const QLabel*>(w))
        return !l->property(kElided).toBool() && !l->text().isEmpty();
    return qobject_cast<const QAbstractButton*>(w) != nullptr;
}

} // namespace

double TForm1::designScale() const
{
    // Each caption needs its text's room: up to its neighbour on the right, and down to
    // the next control below, as the design leaves them at 8 points. The largest need
    // scales everything, so the proportions stay the design's.
    double k = 1;
    const auto need = [&k](double want, double room) {
        if (room > 0)
            k = std::max(k, want / room);
    };
    const auto isStatus = [this](const QWidget* w) { return w == StatusPanels[0] || w == StatusPanels[1]; };
    for (const Designed& d : design_) {
        QWidget* w = d.widget;
        if (qobject_cast<Bevel*>(w) || isStatus(w))
            continue;
        const QSize hint = w->sizeHint();
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QPushButton*>(w) || qobject_cast<QCheckBox*>(w)) {
            // An edit's line and a check box's row are as tall as their text, with a
            // border around the edit's.
            const int line = w->fontMetrics().height();
            need(qobject_cast<QCheckBox*>(w)   ? line
                 : qobject_cast<QLineEdit*>(w) ? line + 2
                                               : hint.height(),
                 d.rect.height());
            if (!qobject_cast<QLineEdit*>(w))
                need(hint.width(), d.rect.width());
            continue;
        }
        if (!isCaption(w))
            continue;
        int right = designFrame_.width() - 8;
        int below = designFrame_.height();
        for (const Designed& o : design_) {
            if (o.widget == w || qobject_cast<Bevel*>(o.widget) || isStatus(o.widget))
                continue;
            const QRect r = o.rect;
            const bool sameRow = r.top() < d.rect.bottom() && r.bottom() > d.rect.top();
            if (sameRow && r.left() > d.rect.left())
                right = std::min(right, r.left() - 4);
            const bool sameColumn = r.left() < d.rect.left() + std::max(1, d.rect.width()) &&
                                    r.right() >= d.rect.left();
            if (sameColumn && r.top() > d.rect.top())
                below = std::min(below, r.top());
        }
        need(hint.width(), right - d.rect.left());
        // A line of text, descenders included: what the next control below must not cover.
        need(qobject_cast<QLabel*>(w) ? w->fontMetrics().height() : hint.height(), below - d.rect.top());
    }
    // The mode items, whole at their usual spacing, one above the other in their group;
    // the group's frame and title keep their size as its inside grows.
    for (const Designed& d : design_) {
        if (d.widget != RadioGroup)
            continue;
        const QRect inside = RadioGroup->contentsRect();
        const int frameW = RadioGroup->width() - inside.width() + 4;
        const int frameH = RadioGroup->height() - inside.height();
        // As tight as fitModeItems may set the letters.
        QFont tight = RadioGroup->font();
        tight.setLetterSpacing(QFont::PercentageSpacing, 90);
        for (int i = 0; i < 2; ++i) {
            QRadioButton* item = RadioGroupItems[i];
            const int box = item->sizeHint().width() - item->fontMetrics().horizontalAdvance(item->text());
            const int text = QFontMetrics(tight).horizontalAdvance(modeItemTexts_[i]);
            need(box + text + frameW, d.rect.width());
            need(2 * item->sizeHint().height() + frameH, d.rect.height());
        }
    }
    // The status bar grows by itself, as it does at the design's size.
    return std::min(k, 40.0);
}

void TForm1::scaleDesign()
{
    const double k = designScale();
    const auto at = [k](int v) { return int(std::lround(v * k)); };
    // Edges scale, so neighbours that touched still touch.
    const auto scaled = [&](const QRect& r) {
        return QRect(QPoint(at(r.left()), at(r.top())), QPoint(at(r.right() + 1) - 1, at(r.bottom() + 1) - 1));
    };
    const int frameWidth = at(designFrame_.width());
    for (const Designed& d : design_) {
        QWidget* w = d.widget;
        const QRect r = scaled(d.rect);
        if (auto* l = qobject_cast<QLabel*>(w); l && l->parentWidget() == suiForm1) {
            l->setMaximumWidth(d.maximumWidth == QWIDGETSIZE_MAX ? QWIDGETSIZE_MAX : at(d.maximumWidth));
            l->move(r.topLeft());
            l->adjustSize();
            continue;
        }
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            b->setText(fullText(b));
            b->setToolTip(hintOf(b));
        }
        if (w == StatusPanels[0] || w == StatusPanels[1])
            w->setFixedWidth(r.width());
        if (w == RenXBECheckBox) // the style's box and spacing do not scale
            w->setGeometry(r.x(), r.y(), std::max(r.width(), w->sizeHint().width()),
                           std::max(r.height(), w->sizeHint().height()));
        else
            w->setGeometry(r);
    }
    // Status panels as tall as their text, descenders included; the bar and the window
    // grow downwards for them.
    int panelHeight = StatusPanels[0]->height();
    for (QLabel* p : StatusPanels) {
        const QMargins m = p->contentsMargins();
        panelHeight = std::max(panelHeight, p->fontMetrics().height() + m.top() + m.bottom());
    }
    const int grown = std::max(0, panelHeight + 4 - StatusBar1->height());
    StatusBar1->resize(StatusBar1->width(), StatusBar1->height() + grown);
    for (QLabel* p : StatusPanels)
        p->setGeometry(p->x(), p->y(), p->width(), panelHeight);
    setContentSize(QSize(frameWidth, at(designFrame_.height()) + grown));
    fitModeItems();
}

void TForm1::setContentSize(const QSize& content)
{
    suiForm1->resize(content);
    fitToScreen();
}

void TForm1::fitToScreen()
{
    // The window hugs its content where the screen has room; where it has not, the window
    // takes what there is and the content scrolls inside it.
    const QSize content = suiForm1->size();
    const QSize want(content.width() + 2, content.height());
    // The design's largest size, or more for what a larger font makes.
    setMaximumSize(QSize(1024, 768).expandedTo(want));
    QSize room = maximumSize();
    if (QScreen* s = screen())
        room = room.boundedTo(s->availableGeometry().size());
    QSize size = want.boundedTo(room);
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (size.height() < want.height())
        size.setWidth(std::min(room.width(), want.width() + bar));
    if (size.width() < want.width())
        size.setHeight(std::min(room.height(), want.height() + bar));
    resize(size);
    placeContent();
}

void TForm1::placeContent()
{
    const QSize content = suiForm1->size();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    bool needH = width() < content.width() + 2;
    bool needV = height() < content.height();
    needH = needH || (needV && width() - bar < content.width() + 2);
    needV = needV || (needH && height() - bar < content.height());
    const int viewW = width() - (needV ? bar : 0);
    const int viewH = height() - (needH ? bar : 0);
    hScroll_->setVisible(needH);
    vScroll_->setVisible(needV);
    hScroll_->setGeometry(0, height() - bar, viewW, bar);
    vScroll_->setGeometry(width() - bar, 0, bar, viewH);
    hScroll_->setRange(0, std::max(0, content.width() + 2 - viewW));
    hScroll_->setPageStep(viewW);
    hScroll_->setSingleStep(16);
    vScroll_->setRange(0, std::max(0, content.height() - viewH));
    vScroll_->setPageStep(viewH);
    vScroll_->setSingleStep(16);
    suiForm1->move(1 - hScroll_->value(), -vScroll_->value());
    hScroll_->raise();
    vScroll_->raise();
}

void TForm1::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (hScroll_)
        placeContent();
}

void TForm1::wheelEvent(QWheelEvent* e)
{
    QScrollBar* bar = (e->modifiers() & Qt::ShiftModifier) || !vScroll_->isVisible() ? hScroll_ : vScroll_;
    if (!bar->isVisible()) {
        QWidget::wheelEvent(e);
        return;
    }
    const int steps = e->angleDelta().y() != 0 ? e->angleDelta().y() : e->angleDelta().x();
    bar->setValue(bar->value() - steps / 120 * 3 * bar->singleStep());
    e->accept();
}

void TForm1::setCaptions()
{
    caption_ = kCaption;
    suiForm1->setCaption(caption_);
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
        LanguageFile file(languagePath());
        file.ApplyMessageTexts(messages_);
        FormTexts form = formTexts();
        file.ApplyFormTexts(form);
        setFormTexts(form);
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

    const MessageTable* messages = &messages_;
    // A name that is text loads by it as it always did; other bytes are shown escaped.
    const bool asText = QFile::encodeName(path) == nativePath;
    const QString shown = asText ? path : showName(nativePath.toStdString());
    startWorker([this, nativePath, asText, path, shown, messages] {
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
    });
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

    // Names the run would refuse on its way are refused before anything is written or sent.
    const bool upload = RadioGroupButtons->checkedId() == 1;
    RunRequest request;
    request.image = &*image_;
    request.names = &imageNames_;
    request.mode = upload ? Mode::Vexlo : Mode::Local;
    request.partition = PartEdit->text().toUtf8();
    request.gameDir = XboxDirEdit->text().toUtf8();
    const std::vector<RunRefusal> refusals = runRefusals(request, messages_);
    if (!refusals.empty()) {
        QStringList texts;
        bool gameFolderRefused = false;
        for (const RunRefusal& r : refusals) {
            texts << r.error.text();
            gameFolderRefused = gameFolderRefused || r.field == RunRefusal::Field::GameFolder;
        }
        errorBox(texts.join(u'\n'));
        if (gameFolderRefused)
            XboxDirEdit->setFocus();
        return;
    }

    // The Xbox IP field takes HOST or HOST:PORT; the default port is the console's 21.
    const std::optional<ConsoleAddress> address = parseConsoleAddress(XboxIPEdit->text(), options_.consolePort);
    if (upload && !address) {
        errorBox(messages_.format(QStringLiteral("Str153"), {XboxIPEdit->text()}));
        XboxIPEdit->setFocus();
        return;
    }

    ConsoleSettings console;
    console.host = address ? address->host : XboxIPEdit->text();
    console.port = address ? address->port : options_.consolePort;
    console.user = LoginEdit->text().toUtf8();
    console.password = PassEdit->text().toUtf8();
    console.partition = PartEdit->text().toUtf8();
    console.gameDir = XboxDirEdit->text().toUtf8();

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
                error = QStringLiteral("The run failed.");
            if (const auto* engine = dynamic_cast<const EngineError*>(&e))
                cancelled = engine->key() == QLatin1String("Str105") ||
                            (engine->key() == QLatin1String("Str84") &&
                             engine->text() == messages_.format(engine->key(), engine->args()));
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

void TForm1::showEvent(QShowEvent* e)
{
    QWidget::showEvent(e);
    if (placed_)
        return;
    placed_ = true;
    fitToScreen();
    // The designed place can be off a small or scaled screen: come inside, no further.
    if (QScreen* s = screen())
        move(keepInside(frameGeometry(), s->availableGeometry()));
}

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
