/*
 * Gives a test a real main window to drive and read back. Open must run before the window and list
 * helpers, which dereference the window unchecked. Rows are found by their column 0 text through
 * the window's model, while Stored looks at ZELK.INI itself.
 */
#pragma once
// The main window over a scratch home (DesktopHome): opened through its own start, with the
// list's cells and the settings file at hand, for tests of the window and its dialogs.

#include "core/inistore.h"
#include "ui/listviewmodel.h"
#include "ui/tests/desktophome.h"
#include "ui/zelkw.h"

#include <QSystemTrayIcon>
#include <QTableView>
#include <memory>
#include <string>

namespace zelk::testing {

class MainWindow : public DesktopHome {
protected:
    // Runs before the DesktopHome destructor, so the window is gone while the base is still whole.
    ~MainWindow() override {
        if (window) {
            window->Core().ReleaseForExit();
            window.reset();
        }
        // Static, so a replacement would outlive this fixture and reach the next test.
        Tzelkw::trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    void Open(const std::string& ini) {
        Start(ini);
        window = std::make_unique<Tzelkw>();
        // A failure here only returns from Open; the calling test goes on.
        ASSERT_TRUE(window->InitIntf());
    }
    TListViewModel* View() const { return window->ListModel(); }
    QString Cell(int row, int column, int role = Qt::DisplayRole) const {
        return View()->data(View()->index(row, column), role).toString();
    }
    QStringList Column(int column) const {
        QStringList out;
        for (int r = 0; r < View()->rowCount(); ++r) out << Cell(r, column);
        return out;
    }
    // The first of duplicate names wins; -1 if none matches.
    int RowOf(const QString& name) const { return Column(0).indexOf(name); }
    void Select(const QString& name) {
        window->ListView()->selectionModel()->select(View()->index(RowOf(name), 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    bool PortHeldOpen() const {
        QString name;
        return window->CurrBuildIntf()->GetOpenVSPName(name);
    }
    QString Stored(const QString& section, const QString& key) const {
        QString v;
        // A new store per call reads the file, not settings held in memory.
        IniStore(home.file("ZELK.INI")).ReadString(section, key, v);
        return v;
    }

    std::unique_ptr<Tzelkw> window;
};

}  // namespace zelk::testing
