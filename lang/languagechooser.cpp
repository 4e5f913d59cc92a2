#include "lang/languagechooser.h"

#include "core/globals.h"
#include "core/inistore.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/settings.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

TSLanguageW::TSLanguageW(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("SLanguageW"));
    setWindowTitle(QStringLiteral("Language"));
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("ListBox1"));
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setObjectName(QStringLiteral("BitBtn1"));
    ok_->setEnabled(false);
    layout->addWidget(list_);
    layout->addWidget(ok_, 0, Qt::AlignHCenter);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { ok_->setEnabled(!list_->selectedItems().isEmpty()); });
    connect(ok_, &QPushButton::clicked, this, &TSLanguageW::Accept);
    Search();
}

void TSLanguageW::Search() {
    QStringList paths;
    QDirIterator it(LanguageDir(), {QStringLiteral("*.ini")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) paths << it.next();
    paths.sort();
    for (const QString& path : paths) {
        QString info;
        // Read only: a file that lacks the key is not offered, and not changed either.
        if (!IniStore(path).ReadString(kSecLangGlobal, QStringLiteral("INFO"), info) || info.isEmpty()) continue;
        list_->addItem(info);
        files_ << info + QLatin1Char('=') + QFileInfo(path).fileName();
    }
}

QString TSLanguageW::FileOf(const QString& info) const {
    // Name=value lines: an INFO text holding "=" finds no file, as the name ends at the first "=".
    for (const QString& line : files_) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.left(eq).compare(info, Qt::CaseInsensitive) == 0) return line.mid(eq + 1);
    }
    return QString();
}

void TSLanguageW::Accept() {
    QListWidgetItem* item = list_->currentItem();
    if (!item || !item->isSelected()) return;
    const QString file = FileOf(item->text());
    // No language is loaded yet, so the text is fixed.
    if (file.isEmpty()) ShowErrorMsg(QStringLiteral("Language file bad"), QStringLiteral("TSLanguageW"));
    IniWriteString(GConfig, kSecGlobalSet, QStringLiteral("Global_Language"), file);
    accept();
}

void TSLanguageW::keyPressEvent(QKeyEvent* event) {
    // No close box, so no Escape either: the choice is made with OK.
    if (event->key() == Qt::Key_Escape) return;
    QDialog::keyPressEvent(event);
}

void ChooseLanguageInteractively() {
    TSLanguageW dialog;
    dialog.exec();
}

}  // namespace zelk
