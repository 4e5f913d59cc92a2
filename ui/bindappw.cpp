/*
 * Lets the user edit a list of program paths and save it as a section of GConfig. The list widget
 * itself holds the working state: the constructor fills it from the section, the add and remove
 * actions change it, and FinishBind turns it back into key=value lines through BindLine. Keys are
 * not kept while editing; they are made anew at each save.
 */
#include "ui/bindappw.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "lang/translateform.h"
#include "ui/selectprogramfile.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

namespace {

const QString kSecBindApp = QStringLiteral("bindapp");

QAction* MakeAction(QWidget* form, const char* name, const QString& text) {
    auto* a = new QAction(text, form);
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

}  // namespace

Tbindappw::Tbindappw(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("bindappw"));
    setWindowTitle(QStringLiteral("绑定应用程序"));

    auto* title = new QLabel(QStringLiteral("虚拟串口建立后，要执行的文件："), this);
    title->setObjectName(QStringLiteral("UI_ShowTitleWillexec"));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("UI_ExecFileList"));
    QPalette pal = list_->palette();
    pal.setColor(QPalette::Base, QColor(0x9D, 0xBF, 0xF7));
    list_->setPalette(pal);

    QAction* select = MakeAction(this, "act_selexecfile", QStringLiteral("选择绑定程序"));
    QAction* finish = MakeAction(this, "act_finabind", QStringLiteral("保存当前绑定"));
    QAction* clear = MakeAction(this, "act_clearbind", QStringLiteral("取消绑定"));
    QAction* close = MakeAction(this, "act_close", QStringLiteral("退出"));
    connect(select, &QAction::triggered, this, &Tbindappw::SelectExecFile);
    connect(finish, &QAction::triggered, this, &Tbindappw::FinishBind);
    connect(clear, &QAction::triggered, this, &Tbindappw::ClearBind);
    // Closes through reject without touching GConfig.
    connect(close, &QAction::triggered, this, &QDialog::reject);

    QPushButton* selectBtn = MakeActionButton(this, "Button1", select);
    QPushButton* save = MakeActionButton(this, "BitBtn1", finish);
    save->setDefault(true);
    // Kept as a member because keyPressEvent clicks it for Escape.
    cancel_ = MakeActionButton(this, "BitBtn2", clear);
    QPushButton* exit = MakeActionButton(this, "BitBtn3", close);

    auto* note = new QLabel(QStringLiteral("当虚拟串口建立完成后，将根据此设置，自动运行应用程序。"), this);
    note->setObjectName(QStringLiteral("Label1"));
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    QPalette notePal = note->palette();
    notePal.setColor(QPalette::WindowText, Qt::blue);
    note->setPalette(notePal);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {selectBtn, save, cancel_, exit}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    layout->addWidget(note);
    resize(538, 293);

    TranslateForm(this);
    QStringList paths;
    IniReadSectionValues(GConfig, kSecBindApp, paths);
    // Filled after TranslateForm, so the paths are not yet in the list when the form's texts are
    // replaced.
    list_->addItems(paths);
}

QStringList Tbindappw::Programs() const {
    QStringList out;
    for (int i = 0; i < list_->count(); ++i) out << list_->item(i)->text();
    return out;
}

QString Tbindappw::BindLine(int index, const QString& path, QStringList& used) {
    const QString line = MsgFmt("fmt_bindappitem", {index, path});
    // The first '=' splits the line, so a path may contain one: "App0=/opt/a=b" gives key "App0"
    // and path "/opt/a=b". An '=' at position 0 or none at all leaves the key empty and leads to
    // the fallback.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    QString key = eq > 0 ? line.left(eq).trimmed() : QString();
    // A translation that loses the path or repeats a key would lose a program: fall back.
    if (key.isEmpty() || line.mid(eq + 1) != path || used.contains(key.toCaseFolded())) {
        key = QStringLiteral("App%1").arg(index);
        // Keys are compared without regard to case. If "app1" is taken, index 1 becomes "App1_2",
        // then "App1_3", until one is free.
        for (int n = 2; used.contains(key.toCaseFolded()); ++n) key = QStringLiteral("App%1_%2").arg(index).arg(n);
    }
    used << key.toCaseFolded();
    return key + QLatin1Char('=') + path;
}

void Tbindappw::SelectExecFile() {
    QString dir, file;
    // Only file is stored, dir is not used. A path already in the list is added again as a further
    // entry.
    if (SelectProgramFile(QString(), dir, file, this)) list_->addItem(file);
}

void Tbindappw::ClearBind() {
    const int row = list_->currentRow();
    // A current row need not be selected, so both are checked before removing. takeItem passes
    // ownership to the caller, hence the delete.
    if (row >= 0 && list_->currentItem() && list_->currentItem()->isSelected()) delete list_->takeItem(row);
}

void Tbindappw::FinishBind() {
    // used starts empty at each save, so keys need to be unique only within this one list; indexes
    // start at 0.
    QStringList lines, used;
    const QStringList paths = Programs();
    for (int i = 0; i < paths.size(); ++i) lines << BindLine(i, paths[i], used);
    try {
        IniWriteSection(GConfig, kSecBindApp, lines);
    } catch (const ZelkError& e) {
        // After a failed write the dialog stays open with its list intact, so the user can try
        // again. It stays open after success too.
        ShowErrorMsg(e.message(), QStringLiteral("Tbindappw"));
        return;
    }
    ShowInfoMsg(GetMsgText(QStringLiteral("msg_bindappscuess")), QStringLiteral("Tbindappw"));
}

void Tbindappw::keyPressEvent(QKeyEvent* e) {
    // Escape presses the cancel button (remove the selected entry), as the form defines it.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // Returns without calling the base, since QDialog would answer Escape by closing and the
        // unsaved edits would be lost.
        cancel_->click();
        return;
    }
    QDialog::keyPressEvent(e);
}

}  // namespace zelk
