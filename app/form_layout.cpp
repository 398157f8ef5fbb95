// SPDX-License-Identifier: MIT
// Building the window's controls, and fitting them to the font the language file asks for.
#include "app/form_layout.h"

#include "app/bevel.h"
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "app/typing_limit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace zivu {

namespace {

// The field is as wide as an IPv4 address with a port; it takes a host name as long as DNS
// allows, with ":" and a port, and scrolls.
const QString kLongestAddress = QStringLiteral("255.255.255.255:65535");
constexpr int kLongestHostField = 253 + 6;

// A button's own tooltip, shown whenever its text is whole.
constexpr const char* kHint = "zivuHint";
QString hintOf(const QAbstractButton* b)
{
    return b->property(kHint).toString();
}

// A value label, whose long texts end in an ellipsis.
constexpr const char* kElided = "zivuElided";

QLabel* makeLabel(QWidget* f, const char* name, int x, int y, const QString& text)
{
    auto* l = new QLabel(f);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->move(x, y);
    l->setText(text);
    l->adjustSize();
    // Names and titles from an image can be long; they end at the frame's edge.
    l->setMaximumWidth(kFrameWidth - 8 - x);
    return l;
}

Bevel* makeBevel(QWidget* f, const char* name, Bevel::Shape shape, int x, int y, int w, int h)
{
    auto* b = new Bevel(shape, f);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, w, h);
    return b;
}

QPushButton* makeButton(QWidget* f, const char* name, int x, int y, const QString& text)
{
    auto* b = new QPushButton(text, f);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, 80, 27);
    b->setAutoDefault(false);
    return b;
}

QLineEdit* makeEdit(QWidget* f, const char* name, int x, int y, int w, int maxLength)
{
    auto* e = new QLineEdit(f);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(x, y, w, 19);
    if (maxLength > 0)
        e->setValidator(new TypingLimit(maxLength, e));
    return e;
}

KbProgressBar* makeBar(QWidget* f, const char* name, int y)
{
    auto* b = new KbProgressBar(f);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(16, y, 465, 12);
    return b;
}

bool isCaption(const QWidget* w)
{
    if (const auto* l = qobject_cast<const QLabel*>(w))
        return !l->property(kElided).toBool() && !l->text().isEmpty();
    return qobject_cast<const QAbstractButton*>(w) != nullptr;
}

// The largest of the ratios a control's text needs over the room the design gives it.
struct ScaleNeed {
    double k = 1;
    void operator()(double want, double room)
    {
        if (room > 0)
            k = std::max(k, want / room);
    }
};

// Sets the button's text, and where it does not fit between left and right, ends it in an
// ellipsis with a tooltip.
void fitButton(QPushButton* b, const QString& text, int left, int right, bool keepRight)
{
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
}

} // namespace

QString fullText(const QAbstractButton* b)
{
    const QVariant v = b->property(kFullText);
    return v.isValid() ? v.toString() : b->text();
}

QString plainTip(const QString& text)
{
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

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

// ---------------------------------------------------------------- building

void TForm1::buildControls()
{
    suiForm1 = new SkinFrame(this);
    suiForm1->setObjectName(QStringLiteral("suiForm1"));
    suiForm1->setGeometry(1, 0, kFrameWidth, kFrameHeight);
    suiForm1->setIcon(windowIcon());
    suiForm1->setCaption(caption_);
    buildScrollBars();
    buildImageRows();
    buildModeGroup();
    buildConsoleFields();
    buildProgressRows();
    buildStatusBar();
    buildOpenDialog();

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

    setTabOrders();
    connectControls();
}

void TForm1::buildScrollBars()
{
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
}

void TForm1::buildImageRows()
{
    QWidget* f = suiForm1;
    Bevel1 = makeBevel(f, "Bevel1", Bevel::Shape::TopLine, 16, 40, 465, 9);
    LoadxISOButton = makeButton(f, "LoadxISOButton", 16, 56, QStringLiteral("Load zIVU"));
    LoadxISOButton->setToolTip(QStringLiteral("Choose the zIVU to extract"));
    LoadxISOButton->setProperty(kHint, LoadxISOButton->toolTip());
    Label1 = makeLabel(f, "Label1", 120, 56, QStringLiteral("File           : "));
    Label1->setMaximumWidth(401);
    xISOFilenameLabel = makeLabel(f, "xISOFilenameLabel", 176, 56, {});
    Bevel4 = makeBevel(f, "Bevel4", Bevel::Shape::TopLine, 120, 72, 361, 9);
    Label2 = makeLabel(f, "Label2", 120, 80, QStringLiteral("Header ID: "));
    HeaderIDLabel = makeLabel(f, "HeaderIDLabel", 176, 80, {});
    Label3 = makeLabel(f, "Label3", 120, 96, QStringLiteral("Tail ID      : "));
    TailIDLabel = makeLabel(f, "TailIDLabel", 176, 96, {});
    Bevel2 = makeBevel(f, "Bevel2", Bevel::Shape::Frame, 16, 120, 465, 106);
    Label5 = makeLabel(f, "Label5", 24, 128, QStringLiteral("Number of files     :"));
    NumFilesLabel = makeLabel(f, "NumFilesLabel", 136, 128, {});
    Label6 = makeLabel(f, "Label6", 24, 144, QStringLiteral("Number of folders :"));
    NumFoldersLabel = makeLabel(f, "NumFoldersLabel", 136, 144, {});
    Label7 = makeLabel(f, "Label7", 24, 160, QStringLiteral("Total zIVU size     :"));
    xISOSizeLabel = makeLabel(f, "xISOSizeLabel", 136, 160, {});
    Label4 = makeLabel(f, "Label4", 24, 176, QStringLiteral("XBE title               :"));
    XBETitleLabel = makeLabel(f, "XBETitleLabel", 136, 176, {});

    RenXBECheckBox = new QCheckBox(QStringLiteral("Rename XBE :"), f);
    RenXBECheckBox->setObjectName(QStringLiteral("RenXBECheckBox"));
    RenXBECheckBox->setGeometry(24, 200, 97, 17);
    RenXBECheckBox->setFocusPolicy(Qt::StrongFocus);
    RenXBECheckBox->setEnabled(false);
    RenXBEEdit = makeEdit(f, "RenXBEEdit", 136, 200, 337, 40);
    RenXBEEdit->setEnabled(false);
}

void TForm1::buildModeGroup()
{
    RadioGroup = new QGroupBox(QStringLiteral("Mode:"), suiForm1);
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
}

void TForm1::buildConsoleFields()
{
    QWidget* f = suiForm1;
    Label9 = makeLabel(f, "Label9", 232, 240, QStringLiteral("Xbox IP:"));
    Label12 = makeLabel(f, "Label12", 328, 240, QStringLiteral("Xbox 'partition/dir':"));
    XboxIPEdit = makeEdit(f, "XboxIPEdit", 232, 256, 89, kLongestHostField);
    PartEdit = makeEdit(f, "PartEdit", 328, 256, 153, 255);
    Label10 = makeLabel(f, "Label10", 232, 280, QStringLiteral("Login:"));
    Label13 = makeLabel(f, "Label13", 328, 280, QStringLiteral("Game dir name:"));
    LoginEdit = makeEdit(f, "LoginEdit", 232, 296, 89, 0);
    XboxDirEdit = makeEdit(f, "XboxDirEdit", 328, 296, 153, 255);
    Label11 = makeLabel(f, "Label11", 232, 320, QStringLiteral("Password:"));
    SaveButton = makeButton(f, "SaveButton", 400, 328, QStringLiteral("Save"));
    PassEdit = makeEdit(f, "PassEdit", 232, 336, 89, 0);
    PassEdit->setEchoMode(QLineEdit::Password);
}

void TForm1::buildProgressRows()
{
    QWidget* f = suiForm1;
    Label8 = makeLabel(f, "Label8", 16, 368, QStringLiteral("zIVU extraction progress:"));
    ProgressBar1 = makeBar(f, "ProgressBar1", 384);
    Bevel5 = makeBevel(f, "Bevel5", Bevel::Shape::TopLine, 16, 408, 465, 9);
    Label14 = makeLabel(f, "Label14", 16, 424, QStringLiteral("Current file upload progress:"));
    ProgressBar2 = makeBar(f, "ProgressBar2", 440);
    Label15 = makeLabel(f, "Label15", 16, 456, QStringLiteral("Total zIVU upload progress:"));
    ProgressBar3 = makeBar(f, "ProgressBar3", 472);
    AbortButton = makeButton(f, "AbortButton", 16, 496, QStringLiteral("Abort"));
    AbortButton->setEnabled(false);
    Label18 = makeLabel(f, "Label18", 104, 496, QStringLiteral("Elapsed: "));
    ElapsedLabel = makeLabel(f, "ElapsedLabel", 192, 496, {});
    ExtractButton = makeButton(f, "ExtractButton", 400, 496, QStringLiteral("Extract"));
    ExtractButton->setEnabled(false);
    Label16 = makeLabel(f, "Label16", 104, 512, QStringLiteral("Average speed: "));
    AvSpeedLabel = makeLabel(f, "AvSpeedLabel", 192, 512, {});
}

void TForm1::buildStatusBar()
{
    StatusBar1 = new QStatusBar(suiForm1);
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
}

void TForm1::buildOpenDialog()
{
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
}

void TForm1::setTabOrders()
{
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
}

void TForm1::connectControls()
{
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

// ---------------------------------------------------------------- texts in their room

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

// ---------------------------------------------------------------- the design's font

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
    for (QPushButton* b : {LoadxISOButton, AbortButton, SaveButton, ExtractButton})
        b->ensurePolished();
    fitButton(LoadxISOButton, fullText(LoadxISOButton), 16, Label1->x() - 6, false);
    fitButton(AbortButton, fullText(AbortButton), 16, Label18->x() - 4, false);
    fitButton(SaveButton, fullText(SaveButton), PassEdit->x() + PassEdit->width() + 8, 480, true);
    fitButton(ExtractButton, fullText(ExtractButton), 300, 480, true);
    fitScanRows();
    fitConsoleColumn();
    fitStatusBar();
}

void TForm1::fitScanRows()
{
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
}

void TForm1::fitConsoleColumn()
{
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
}

void TForm1::fitStatusBar()
{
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

// ---------------------------------------------------------------- other fonts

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

bool TForm1::isStatusPanel(const QWidget* w) const
{
    return w == StatusPanels[0] || w == StatusPanels[1];
}

double TForm1::designScale() const
{
    // Each caption needs its text's room: up to its neighbour on the right, and down to
    // the next control below, as the design leaves them at 8 points. The largest need
    // scales everything, so the proportions stay the design's.
    ScaleNeed need;
    for (const Designed& d : design_) {
        QWidget* w = d.widget;
        if (qobject_cast<Bevel*>(w) || isStatusPanel(w))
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
        const QPoint room = captionRoom(d);
        need(hint.width(), room.x() - d.rect.left());
        // A line of text, descenders included: what the next control below must not cover.
        need(qobject_cast<QLabel*>(w) ? w->fontMetrics().height() : hint.height(), room.y() - d.rect.top());
    }
    need(modeItemsScale(), 1);
    // The status bar grows by itself, as it does at the design's size.
    return std::min(need.k, 40.0);
}

QPoint TForm1::captionRoom(const Designed& d) const
{
    // Up to the neighbour on the right, down to the next control below.
    int right = designFrame_.width() - 8;
    int below = designFrame_.height();
    for (const Designed& o : design_) {
        if (o.widget == d.widget || qobject_cast<Bevel*>(o.widget) || isStatusPanel(o.widget))
            continue;
        const QRect r = o.rect;
        const bool sameRow = r.top() < d.rect.bottom() && r.bottom() > d.rect.top();
        if (sameRow && r.left() > d.rect.left())
            right = std::min(right, r.left() - 4);
        const bool sameColumn = r.left() < d.rect.left() + std::max(1, d.rect.width()) && r.right() >= d.rect.left();
        if (sameColumn && r.top() > d.rect.top())
            below = std::min(below, r.top());
    }
    return {right, below};
}

double TForm1::modeItemsScale() const
{
    // The mode items, whole at their usual spacing, one above the other in their group;
    // the group's frame and title keep their size as its inside grows.
    ScaleNeed need;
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
    return need.k;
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
        if (isStatusPanel(w))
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

// ---------------------------------------------------------------- the window around the content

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

} // namespace zivu
