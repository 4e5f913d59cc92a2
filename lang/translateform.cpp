#include "lang/translateform.h"

#include "core/language.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QListView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

namespace zelk {

namespace {

const char* const kBoundProperty = "zelkBoundAction";

bool ShowsHint(const QObject* o) { return o->property("showHint").toBool(); }

bool IsComponent(const QObject* o) {
    const QString name = o->objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

// Another window parented to the form (a dialog, a tool window) is a form of its own, with its
// own section; a menu's popup is not.
bool IsOtherForm(const QObject* o) {
    const auto* w = qobject_cast<const QWidget*>(o);
    return w && w->isWindow() && !qobject_cast<const QMenu*>(w);
}

// Pre-order walk: a parent is created before its children, so this is creation order.
void CollectComponents(const QObject* parent, QList<QObject*>& out) {
    for (QObject* child : parent->children()) {
        if (IsOtherForm(child)) continue;
        // A page control's tab bar is Qt's own (its scroll buttons carry names); the tabs
        // take their texts from the pages.
        if (qobject_cast<const QTabBar*>(child)) continue;
        if (IsComponent(child)) out << child;
        CollectComponents(child, out);
    }
}

TZELKLangInfo Read(const QWidget* form, const QObject* control, const QString& key, bool caption, bool hint) {
    TVSPRequestLangInfo request;
    request.Form = form;
    request.Control = control;
    request.KeyName = key;
    request.WantCaption = caption;
    request.WantHint = hint;
    return ReadLangInfo(request);
}

void SetFont(QWidget* w, const QString& family, int size) {
    QFont f = w->font();
    f.setFamily(family);
    if (size > 0) f.setPointSize(size);
    w->setFont(f);
    // Qt fonts carry no charset; kept for whoever draws with the legacy code pages.
    w->setProperty("fontCharset", int(GLangGlobal.FontCharset));
}

// Grown size of a widget's font; 0 (size kept) for a font sized in pixels.
int Grown(const QWidget* w) {
    const int size = w->font().pointSize();
    return size > 0 ? size + GLangGlobal.AdjFontSize : 0;
}

void ApplyFontRule(QWidget* w, const TZELKLangInfo& info) {
    const TLangFont font = LangFontFor(info, w->font().pointSize());
    SetFont(w, font.Name, info.FontSize != 0 ? font.Size : Grown(w));
}

// Hint and font of a control; the caption is the caller's.
void ApplyCommon(QWidget* w, const TZELKLangInfo& info) {
    if (ShowsHint(w)) w->setToolTip(info.Hint);
    ApplyFontRule(w, info);
}

// Stops following the parent's font: the current font becomes the widget's own.
void OwnFont(QWidget* w) {
    QFont f = w->font();
    f.setResolveMask(QFont::AllPropertiesResolved);
    w->setFont(f);
}

// Items of a ";"-separated caption: empty pieces dropped, leading blanks skipped.
QStringList SplitItems(const QString& text) {
    QStringList items;
    for (const QString& piece : text.split(QLatin1Char(';'))) {
        qsizetype i = 0;
        while (i < piece.size() && piece.at(i) == QLatin1Char(' ')) ++i;
        if (i < piece.size()) items << piece.mid(i);
    }
    return items;
}

QTabWidget* TabWidgetOf(const QWidget* page) {
    auto* stack = qobject_cast<QStackedWidget*>(page->parentWidget());
    auto* tabs = stack ? qobject_cast<QTabWidget*>(stack->parentWidget()) : nullptr;
    return tabs && tabs->indexOf(const_cast<QWidget*>(page)) >= 0 ? tabs : nullptr;
}

QLabel* BuddyLabelOf(const QWidget* form, const QLineEdit* edit) {
    for (QLabel* label : form->findChildren<QLabel*>())
        if (label->buddy() == edit) return label;
    return nullptr;
}

// A label that belongs to another component: a status bar's panel or a labelled edit's label.
bool IsPartOfAnother(const QLabel* label) {
    if (qobject_cast<QStatusBar*>(label->parentWidget())) return true;
    return qobject_cast<QLineEdit*>(label->buddy()) && IsComponent(label->buddy());
}

void TranslateWidget(QWidget* form, QWidget* w) {
    const QString name = w->objectName();
    const bool hint = ShowsHint(w);

    if (QTabWidget* tabs = TabWidgetOf(w)) {
        OwnFont(w);
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        tabs->setTabText(tabs->indexOf(w), info.Caption);
        ApplyCommon(w, info);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        if (IsPartOfAnother(label)) return;
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        label->setText(info.Caption);
        ApplyCommon(w, info);
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
        OwnFont(w);
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        check->setText(info.Caption);
        ApplyCommon(w, info);
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (qobject_cast<QRadioButton*>(w) || button->property(kBoundProperty).toBool()) return;
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        button->setText(info.Caption);
        ApplyCommon(w, info);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        group->setTitle(info.Caption);
        ApplyCommon(w, info);
        if (group->property("radioItems").isValid()) {
            const TZELKLangInfo items = Read(form, w, name + QStringLiteral(".Item"), true, false);
            group->setProperty("radioItems", SplitItems(items.Caption));
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QLabel* label = BuddyLabelOf(form, edit);
        if (!label) return;  // a plain edit keeps its text
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        label->setText(info.Caption);
        ApplyCommon(w, info);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        const TZELKLangInfo info = Read(form, w, name, true, hint);
        const int current = combo->currentIndex();
        combo->clear();
        combo->addItems(SplitItems(info.Caption));
        combo->setCurrentIndex(qMin(current, combo->count() - 1));
        ApplyCommon(w, info);
    } else if (qobject_cast<QHeaderView*>(w)) {
        return;  // part of its view
    } else if (qobject_cast<QListView*>(w)) {
        return;  // a list box keeps its texts: it has no columns
    } else if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        ApplyCommon(w, Read(form, w, name, false, hint));
        QAbstractItemModel* model = view->model();
        if (!model) return;
        for (int i = 0; i < model->columnCount(); ++i) {
            const TZELKLangInfo col = Read(form, w, name + QStringLiteral(".Column") + QString::number(i), true, hint);
            model->setHeaderData(i, Qt::Horizontal, col.Caption);
        }
    } else if (auto* bar = qobject_cast<QStatusBar*>(w)) {
        ApplyCommon(w, Read(form, w, name, false, hint));
        const QList<QLabel*> panels = bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
        for (int i = 0; i < panels.size(); ++i) {
            const QString key = name + QStringLiteral(".panel[") + QString::number(i) + QLatin1Char(']');
            panels[i]->setText(Read(form, w, key, true, hint).Caption);
        }
    } else if (auto* menuBar = qobject_cast<QMenuBar*>(w)) {
        ApplyFontRule(w, Read(form, w, name, false, false));
        const QList<QAction*> items = menuBar->actions();
        for (int i = 0; i < items.size(); ++i) {
            if (!items[i]->menu()) continue;
            const QString key = QStringLiteral("AActionManager.ActionBars[0].Items[") + QString::number(i) + QLatin1Char(']');
            items[i]->setText(Read(form, w, key, true, false).Caption);
        }
    }
}

}  // namespace

void TranslateForm(QWidget* form) {
    // Without a name there is no section, and every text would be blanked.
    if (!form || form->objectName().isEmpty() || !LanguageLoaded()) return;
    // The form: global font first, then its own entry; without a FontSize key AdjFontSize
    // therefore counts twice. Children that follow the form's font take it on here.
    SetFont(form, GLangGlobal.FontName, Grown(form));
    const TZELKLangInfo info = Read(form, form, form->objectName(), true, false);
    form->setWindowTitle(info.Caption);
    ApplyFontRule(form, info);

    QList<QObject*> components;
    CollectComponents(form, components);
    for (QObject* o : components) {
        if (auto* action = qobject_cast<QAction*>(o))
            action->setText(Read(form, o, o->objectName(), true, false).Caption);
        else if (auto* w = qobject_cast<QWidget*>(o))
            TranslateWidget(form, w);
    }
}

void BindButtonToAction(QAbstractButton* button, QAction* action) {
    if (!button || !action) return;
    button->setProperty(kBoundProperty, true);
    QPointer<QAction> guarded(action);
    auto follow = [button, guarded] {
        if (!guarded) return;
        button->setText(guarded->text());
        button->setEnabled(guarded->isEnabled());
        button->setVisible(guarded->isVisible());
    };
    follow();
    QObject::connect(action, &QAction::changed, button, follow);
    QObject::connect(button, &QAbstractButton::clicked, action, &QAction::trigger);
}

QPushButton* MakeActionButton(QWidget* parent, const char* name, QAction* action) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    BindButtonToAction(b, action);
    return b;
}

}  // namespace zelk
