#pragma once
// Form translation: captions, hints and fonts of a window from the form section of the active
// language file (the section is the form's object name). Main thread only.
//
// How a form's widgets are read (the conventions every form of the program follows):
// - the components of a form are its descendants with an object name (not "qt_..."), in
//   creation order;
// - a page control is a QTabWidget whose pages are named widgets (its tab bar is no component);
// - a radio group is a QGroupBox with a QStringList property "radioItems" (its entries);
// - a button bound to an action (BindButtonToAction) takes its text from the action and is
//   skipped;
// - a hint is shown only by widgets whose property "showHint" is true;
// - the panels of a status bar are the QLabels added to it, in order;
// - a list view is a QAbstractItemView; its columns are its model's horizontal headers;
// - the top-level entries of a menu bar that open a menu are the action manager's items;
// - a labelled edit is a QLineEdit with a QLabel whose buddy it is; that label, like a status
//   bar's panels, is translated as part of its owner, not on its own;
// - Qt fonts carry no charset: every translated widget gets the language's charset number as
//   the property "fontCharset".

class QAbstractButton;
class QAction;
class QWidget;

class QPushButton;

namespace zelk {

// Translates `form` and its components. Does nothing without a language file.
void TranslateForm(QWidget* form);

// `button` runs `action` and follows its text, enabled state and visibility.
void BindButtonToAction(QAbstractButton* button, QAction* action);
// A push button named `name` in `parent`, bound to `action`.
QPushButton* MakeActionButton(QWidget* parent, const char* name, QAction* action);

}  // namespace zelk
