#pragma once
// The Options dialog: edits a copy of the GlobalSet record (TGlobalSetInfo) on three pages.
// It owns no setting: ConfigureGlobalSettings loads a fresh record from GConfig, lets the
// dialog show and edit it, and saves it. Numbers are checked as they are typed; OK refuses a
// number outside its range and keeps the dialog open. Main thread only.

#include "core/settings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace zelk {

class Tsetconfigw : public QDialog {
    Q_OBJECT
public:
    // Builds, translates, then fills the thread-priority list with the lines of section
    // "thread_priority_list" of GConfig, as stored.
    explicit Tsetconfigw(QWidget* parent = nullptr);

    // Whether the settings file lists any thread priority (its section "thread_priority_list").
    bool HasThreadPriorityList() const;
    // Shows `info` in the controls. False when a priority cannot be shown (a process class
    // outside the table, an index beyond a list): the dialog must not be shown then.
    bool SetGlobalSetInfo(const TGlobalSetInfo& info);
    // Copies the controls into `info` (GUIUpdateInterval in seconds, as the file holds it;
    // a list without selection gives -1). A process-priority list without selection leaves
    // `info` as it was.
    void GetGlobalSetInfo(TGlobalSetInfo& info) const;

    // The first number edit whose text is not a number within its range, or null.
    QLineEdit* FirstInvalidNumber() const;
    // The reason shown under the pages for the first invalid number; empty while all are valid.
    QString InvalidReason() const;

    // The synchronisation protocol of each entry of UI_SynProt, in list order.
    static const QList<int32_t>& SynProtocols();

    void accept() override;

private:
    struct NumberField {
        QLineEdit* edit;
        QLabel* label;
        int32_t min, max;
    };
    QLineEdit* AddNumber(QWidget* page, QFormLayout* form, const char* name, const QString& caption,
                         int32_t min, int32_t max);
    QComboBox* AddList(QWidget* page, QFormLayout* form, const char* name, const char* labelName,
                       const QString& caption, const QStringList& items);
    QString RangeText(const NumberField& f) const;
    void CheckNumbers();
    void UpdateKeepAliveEnabled();
    void UpdateSynEnabled();

    QTabWidget* PageControl1;
    QCheckBox *UIBootWithWindows, *UIBootInitVSP, *UIBootRestVSP, *UIQuitIgnoreOpenSerial, *UIEnMuster;
    QComboBox *UIShowPP, *UIShowTP, *UIBootIntfMode;
    QLineEdit* UI_IntfUpdateinterval;
    QCheckBox* UIEnableKeepALive;
    QLineEdit *UIKeepalivetime, *UIKeepaliveinterval;
    QGroupBox* UIKeepCnt;
    QComboBox* UIEnableKeepCnt;
    QLineEdit *UIReCntinterval, *UITCPIPTimeout;
    QComboBox* UI_WhenCloseBufMod;
    QCheckBox* UIEnableSynParam;
    QComboBox* UI_SynProt;
    QLineEdit *UICmdPort, *UICmdTmo, *UI_CmdReadTmo, *UI_CmdWaitTmo;
    QComboBox *UI_SelSynMode, *UI_STNBufMode;
    QPushButton *BitBtn1, *BitBtn2;
    QLabel* reason_;
    QList<NumberField> numbers_;
    uint8_t cmdReportMode_ = 0;
};

// The Options action: a fresh record loaded from GConfig (missing keys get their defaults
// written) into a new dialog; a record it cannot show ends silently. On OK the record is saved
// key by key, the autostart entry follows at once, and msg_restartsoftapply is shown. When
// the settings file cannot be written the reason is shown, GConfig and the file keep their
// old values, and the dialog is shown again with the entries kept. True when saved.
// Raises ZelkError when loading cannot write a missing default.
bool ConfigureGlobalSettings(QWidget* parent);

}  // namespace zelk
