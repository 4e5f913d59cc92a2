/*
 * Builds a read-only box with a title, a text area and one OK button that accepts the dialog.
 * Widgets first get built-in texts, then TranslateForm runs, and the title and body are filled
 * from the language data last.
 */
#include "ui/aboutw.h"

#include "core/language.h"
#include "core/msgtext.h"
#include "lang/translateform.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

Taboutw::Taboutw(QWidget* parent)
    : QDialog(parent), title_(new QLabel(this)), memo_(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("aboutw"));
    setWindowTitle(QStringLiteral("关于"));
    QFont big = font();
    big.setPixelSize(19);

    title_->setObjectName(QStringLiteral("Label1"));
    title_->setText(QStringLiteral("dorvek"));
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    title_->setFont(big);
    QPalette titlePal = title_->palette();
    // Changes only the text colour; the rest of the palette stays as inherited.
    titlePal.setColor(QPalette::WindowText, Qt::blue);
    title_->setPalette(titlePal);

    memo_->setObjectName(QStringLiteral("Memo1"));
    memo_->setReadOnly(true);
    memo_->setFrameShape(QFrame::NoFrame);
    memo_->setFont(big);
    QPalette memoPal = memo_->palette();
    memoPal.setColor(QPalette::Base, QColor(0x9D, 0xBF, 0xF7));
    memo_->setPalette(memoPal);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setObjectName(QStringLiteral("BitBtn1"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(title_);
    // Stretch 1 gives the text area the extra height when the dialog grows.
    layout->addWidget(memo_, 1);
    layout->addLayout(buttons);
    resize(501, 509);

    TranslateForm(this);
    // Set after TranslateForm so that this text is the one that stays. It replaces the built-in
    // title even when the lookup returns an empty string.
    title_->setText(GetMsgText(QStringLiteral("about_label")));
    memo_->setPlainText(LangSectionLines(QStringLiteral("about")).join(QLatin1Char('\n')));
}

QString Taboutw::TitleText() const { return title_->text(); }
QString Taboutw::AboutText() const { return memo_->toPlainText(); }

}  // namespace zelk
