// SPDX-License-Identifier: MIT
// Which control of the window shows which text of the language file.
#include "app/form_texts.h"

#include "app/form_layout.h"
#include "app/main_window.h"
#include "app/skin_frame.h"
#include "text/language_file.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <algorithm>

namespace zivu {

namespace {

// Beyond this a typing slip in the language file would draw letters wider than any screen.
constexpr int kLargestFontSize = 1000;

const QString kItemKey = QStringLiteral("RadioGroup_Items[");

} // namespace

QStringList formTextKeys()
{
    QStringList keys = {QStringLiteral("Form1_Caption"), QStringLiteral("suiForm1_Caption")};
    for (int i = 1; i <= 18; ++i) {
        if (i != 17) // the window has no Label17
            keys << QStringLiteral("Label%1_Caption").arg(i);
    }
    keys << QStringLiteral("xISOFilenameLabel_Caption") << QStringLiteral("HeaderIDLabel_Caption")
         << QStringLiteral("TailIDLabel_Caption") << QStringLiteral("NumFilesLabel_Caption")
         << QStringLiteral("NumFoldersLabel_Caption") << QStringLiteral("xISOSizeLabel_Caption")
         << QStringLiteral("XBETitleLabel_Caption") << QStringLiteral("ElapsedLabel_Caption")
         << QStringLiteral("AvSpeedLabel_Caption") << QStringLiteral("LoadxISOButton_Caption")
         << QStringLiteral("ExtractButton_Caption") << QStringLiteral("SaveButton_Caption")
         << QStringLiteral("RadioGroup_Caption") << QStringLiteral("RadioGroup_Items[0]")
         << QStringLiteral("RadioGroup_Items[1]") << QStringLiteral("AbortButton_Caption")
         << QStringLiteral("RenXBECheckBox_Caption");
    return keys;
}

FormTexts defaultFormTexts()
{
    // Value labels start empty; the run fills them.
    static const std::pair<const char*, const char*> kTexts[] = {
        {"Form1_Caption", "zIVU Vexlo"},
        {"suiForm1_Caption", "zIVU Vexlo"},
        {"Label1_Caption", "File           : "},
        {"Label2_Caption", "Header ID: "},
        {"Label3_Caption", "Tail ID      : "},
        {"Label4_Caption", "XBE title               :"},
        {"Label5_Caption", "Number of files     :"},
        {"Label6_Caption", "Number of folders :"},
        {"Label7_Caption", "Total zIVU size     :"},
        {"Label8_Caption", "zIVU extraction progress:"},
        {"Label9_Caption", "Xbox IP:"},
        {"Label10_Caption", "Login:"},
        {"Label11_Caption", "Password:"},
        {"Label12_Caption", "Xbox 'partition/dir':"},
        {"Label13_Caption", "Game dir name:"},
        {"Label14_Caption", "Current file upload progress:"},
        {"Label15_Caption", "Total zIVU upload progress:"},
        {"Label16_Caption", "Average speed: "},
        {"Label18_Caption", "Elapsed: "},
        {"LoadxISOButton_Caption", "Load zIVU"},
        {"ExtractButton_Caption", "Extract"},
        {"SaveButton_Caption", "Save"},
        {"RadioGroup_Caption", "Mode:"},
        {"RadioGroup_Items[0]", "Local - Extract to Vexlo 'temp' folder"},
        {"RadioGroup_Items[1]", "Vexlo - Extract and transfer 'on-the-fly'"},
        {"AbortButton_Caption", "Abort"},
        {"RenXBECheckBox_Caption", "Rename XBE :"},
    };
    FormTexts form;
    form.fontName = QStringLiteral("MS Sans Serif");
    form.fontSize = 8;
    for (const QString& key : formTextKeys()) {
        QString text;
        for (const auto& [k, t] : kTexts) {
            if (key == QLatin1String(k))
                text = QString::fromLatin1(t);
        }
        form.texts.push_back({key, text});
    }
    return form;
}

void applyFormTexts(LanguageFile& file, FormTexts& form)
{
    file.onePass([&] {
        form.fontName = file.ReadOrAddEntry(QStringLiteral("Form1_FontName"), form.fontName);
        form.fontSize = file.ReadOrAddWholeNumber(QStringLiteral("Form1_FontSize"), form.fontSize);
        for (FormText& t : form.texts)
            t.text = file.ReadOrAddEntry(t.key, t.text);
    });
}

void TForm1::applyLanguageFile(bool withMessages)
{
    LanguageFile file(languagePath());
    if (withMessages)
        file.ApplyMessageTexts(messages_);
    FormTexts form = formTexts();
    applyFormTexts(file, form);
    setFormTexts(form);
}

FormTexts TForm1::formTexts() const
{
    FormTexts form;
    const QFont f = font();
    form.fontName = f.family();
    form.fontSize = f.pointSize() > 0 ? f.pointSize() : 8;
    for (const QString& key : formTextKeys()) {
        QString text;
        if (key == QLatin1String("Form1_Caption"))
            text = caption_;
        else if (key == QLatin1String("suiForm1_Caption"))
            text = suiForm1->caption();
        else if (key == QLatin1String("RadioGroup_Caption"))
            text = RadioGroup->title();
        else if (key.startsWith(kItemKey))
            text = modeItemTexts_[key.mid(kItemKey.size(), 1).toInt()];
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
    for (const FormText& t : form.texts)
        setFormText(t);
    fitModeItems();
    fitControls();
}

void TForm1::setFormText(const FormText& t)
{
    const QString& key = t.key;
    if (key == QLatin1String("Form1_Caption")) {
        caption_ = t.text;
    } else if (key == QLatin1String("suiForm1_Caption")) {
        suiForm1->setCaption(t.text);
    } else if (key == QLatin1String("RadioGroup_Caption")) {
        RadioGroup->setTitle(t.text);
    } else if (key.startsWith(kItemKey)) {
        bool ok = false;
        const int i = key.mid(kItemKey.size(), key.size() - kItemKey.size() - 1).toInt(&ok);
        if (ok && i >= 0 && i < 2)
            modeItemTexts_[i] = t.text;
    } else if (key.endsWith(QLatin1String("_Caption"))) {
        const QString name = key.chopped(8);
        if (auto* l = suiForm1->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly)) {
            setLabel(l, t.text);
        } else if (auto* b = suiForm1->findChild<QAbstractButton*>(name, Qt::FindDirectChildrenOnly)) {
            b->setText(t.text);
            b->setProperty(kFullText, t.text);
        }
    }
}

void TForm1::setCaptions()
{
    caption_ = kCaption;
    suiForm1->setCaption(caption_);
}

} // namespace zivu
