// The row model of the main list and the row order of the main window.
#include "mapping/maincore.h"
#include "mapping/vsplistmodel.h"

#include <QPersistentModelIndex>
#include <gtest/gtest.h>

using namespace zelk;

namespace {

// Reads the captions through Item in row order, so an expectation on this list also checks where
// each row stands.
QStringList Captions(const TVSPListModel& m) {
    QStringList out;
    for (int i = 0; i < m.Count(); ++i) out << m.Item(i)->Caption();
    return out;
}

// A stand-in for a transfer object: the model only keeps the pointer.
TBaseMainTransClass* Obj(intptr_t n) { return reinterpret_cast<TBaseMainTransClass*>(n * 16); }

// Every change signal of a model, as text.
struct SignalLog {
    // The lambdas capture this, so a log has to stay at one address and be there for as long as
    // the model still changes. The tests create it after the model, and often after the first
    // rows, to leave the set-up signals out.
    explicit SignalLog(TVSPListModel& m) {
        QObject::connect(&m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) {
            log << QString("insert %1-%2").arg(a).arg(b);
        });
        QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) {
            log << QString("remove %1-%2").arg(a).arg(b);
        });
        QObject::connect(&m, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
            log << QString("changed %1,%2-%3,%4").arg(a.row()).arg(a.column()).arg(b.row()).arg(b.column());
        });
        QObject::connect(&m, &QAbstractItemModel::layoutChanged, [this] { log << "layout"; });
        // The target is logged as Qt counts it, in rows before the move. A row that moves down
        // therefore ends one row above the logged number.
        QObject::connect(&m, &QAbstractItemModel::rowsMoved, [this](const QModelIndex&, int a, int, const QModelIndex&, int to) {
            log << QString("moved %1 to %2").arg(a).arg(to);
        });
        QObject::connect(&m, &QAbstractItemModel::columnsRemoved, [this](const QModelIndex&, int a, int) {
            log << QString("column %1 removed").arg(a);
        });
    }
    // Empties the log as it returns it, so each expectation covers only the signals since the last
    // Take.
    QStringList Take() { return std::exchange(log, {}); }
    QStringList log;
};

TEST(VSPListModel, InsertFindRemove) {
    TVSPListModel m;
    SignalLog sig(m);
    struct Step {
        int index;
        const char* caption;
        QStringList rows;
    } steps[] = {
        {-1, "COM1", {"COM1"}},
        {5, "COM3", {"COM1", "COM3"}},  // past the end: appended
        {1, "COM2", {"COM1", "COM2", "COM3"}},
        {0, "COM0", {"COM0", "COM1", "COM2", "COM3"}},
    };
    for (const auto& s : steps) {
        TVSPListItem* item = m.Insert(s.index, s.caption);
        EXPECT_EQ(Captions(m), s.rows);
        EXPECT_EQ(m.Item(m.IndexOf(item)), item);
    }
    // The second step asked for index 5 but is signalled as row 1, so the index has to be
    // corrected before the signal goes out.
    EXPECT_EQ(sig.Take(), QStringList({"insert 0-0", "insert 1-1", "insert 1-1", "insert 0-0"}));

    // The lookup ignores letter case but needs the whole caption: "com2" finds COM2, while the
    // bare prefix "COM" finds nothing.
    EXPECT_EQ(m.FindCaption("com2"), m.Item(2));
    EXPECT_EQ(m.FindCaption("COM"), nullptr);
    m.SetData(m.Item(1), Obj(1));
    EXPECT_EQ(m.FindData(Obj(1)), m.Item(1));
    EXPECT_EQ(m.FindData(nullptr), nullptr);

    TVSPListItem* gone = m.Item(1);
    m.SetSelected(gone);
    m.Remove(gone);
    EXPECT_EQ(Captions(m), QStringList({"COM0", "COM2", "COM3"}));
    EXPECT_EQ(m.Selected(), nullptr);
    // The row is already deleted here. IndexOf may only look up the address and must not read
    // through it, and the second Remove below relies on the same.
    EXPECT_EQ(m.IndexOf(gone), -1);
    m.Remove(gone);  // not a row any more: nothing happens
    EXPECT_EQ(sig.Take(), QStringList({"remove 1-1"}));
    m.Clear();
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(sig.Take(), QStringList({"remove 0-2"}));
}

TEST(VSPListModel, SubItemsSignalTheExactCellWhenChanged) {
    TVSPListModel m;
    m.Insert(-1, "COM1");
    TVSPListItem* row = m.Insert(-1, "COM2");
    SignalLog sig(m);
    m.AppendSubItem(row, "127.0.0.1:7001");
    // The row has one sub-item, so writing number 4 adds empty ones at 1 to 3 first. Only column 5
    // is signalled, because the cells filled in between still show empty text.
    m.SetSubItem(row, 4, "connected");
    m.SetSubItem(row, 4, "connected");  // same text: no signal
    m.SetSubItem(row, 0, "127.0.0.1:7002");
    m.SetCaption(row, "COM9");
    EXPECT_EQ(sig.Take(), QStringList({"changed 1,1-1,1", "changed 1,5-1,5", "changed 1,1-1,1", "changed 1,0-1,0"}));
    EXPECT_EQ(row->SubItems(), QStringList({"127.0.0.1:7002", "", "", "", "connected"}));
    EXPECT_EQ(row->SubItem(9), "");

    // Sub-item n is shown in column n + 1. Column 6 asks for sub-item 5, which this row does not
    // have, and gets an empty string rather than an invalid value; a role other than display does
    // get an invalid one.
    EXPECT_EQ(m.rowCount(), 2);
    EXPECT_EQ(m.columnCount(), 7);
    EXPECT_EQ(m.data(m.index(1, 0)).toString(), "COM9");
    EXPECT_EQ(m.data(m.index(1, 5)).toString(), "connected");
    EXPECT_EQ(m.data(m.index(1, 6)).toString(), "");
    EXPECT_FALSE(m.data(m.index(1, 1), Qt::EditRole).isValid());
}

TEST(VSPListModel, RemovedColumnsShiftTheCellsLeft) {
    TVSPListModel m;
    TVSPListItem* row = m.Insert(-1, "COM1");
    for (const char* s : {"ep", "open", "10", "20", "last", "note"}) m.AppendSubItem(row, s);
    SignalLog sig(m);
    // Going from the highest column down keeps the numbers valid. Going up, removing 3 first would
    // turn the old column 4 into column 3.
    for (int c : {5, 4, 3}) m.RemoveColumn(c);
    EXPECT_EQ(sig.Take(), QStringList({"column 5 removed", "column 4 removed", "column 3 removed"}));
    ASSERT_EQ(m.columnCount(), 4);
    EXPECT_EQ(m.headerData(3, Qt::Horizontal).toString(), QString("备注"));
    // The last column shows sub-item 2, as a list view does after deleting columns.
    EXPECT_EQ(m.data(m.index(0, 3)).toString(), "10");
    m.SetColumnCaption(1, "Remote address");
    EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Remote address");
}

// Views and the form translation set captions through the model interface.
TEST(VSPListModel, SetHeaderDataNamesAColumn) {
    TVSPListModel m;
    const int columns = m.columnCount();
    // Sections 0 and 1 are written below, so the test stops here if they do not exist.
    ASSERT_GE(columns, 2);
    EXPECT_TRUE(m.setHeaderData(1, Qt::Horizontal, "Remote"));
    EXPECT_TRUE(m.setHeaderData(0, Qt::Horizontal, "Port", Qt::DisplayRole));
    EXPECT_EQ(m.headerData(0, Qt::Horizontal).toString(), "Port");
    EXPECT_EQ(m.headerData(1, Qt::Horizontal).toString(), "Remote");
    const QStringList before = m.ColumnCaptions();
    struct Case {
        int section;
        Qt::Orientation orientation;
        int role;
    } refused[] = {{columns, Qt::Horizontal, Qt::EditRole}, {-1, Qt::Horizontal, Qt::EditRole},
                   {0, Qt::Vertical, Qt::EditRole}, {0, Qt::Horizontal, Qt::ToolTipRole}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.section);
        EXPECT_FALSE(m.setHeaderData(c.section, c.orientation, "x", c.role));
    }
    EXPECT_EQ(m.ColumnCaptions(), before);
}

// The cases pin down the order: port numbers compare by value, other names as text without regard
// to case. COMCOM7 against COM8 tells the two apart, since as plain text '8' comes before 'C' and
// the sign would be positive. The pair with 20 and 21 digits does not fit in 64 bits, so a plain
// integer conversion would not do.
TEST(VSPListModel, RowOrderOfTheMainWindow) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"COM2", "COM10", -1}, {"COM10", "COM9", 1}, {"COM10", "COM10", 0}, {"COM2", "ABC", -1},
        {"ABC", "abd", -1},    {"ABD", "abc", 1},    {"com2", "com10", 1},  // lower case keeps "com": text
        {"COMCOM7", "COM8", -1},                                             // every "COM" goes
        {"COM007", "COM7", 0},  {"COM99999999999999999999", "COM100000000000000000000", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int r = ListView1Compare(c.a, c.b);
        // Only the sign of the result counts, so it is reduced to -1, 0 or 1 before comparing.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

TEST(VSPListModel, SortedModelInsertsEachRowAtItsPlace) {
    TVSPListModel m;
    m.SetSortCompare(ListView1Compare);
    SignalLog sig(m);
    intptr_t n = 1;
    for (const char* c : {"COM10", "COM2", "ABC", "COM9", "COM1"}) {
        TVSPListItem* item = m.Insert(-1, c);
        m.SetData(item, Obj(n++));
        EXPECT_EQ(m.FindData(Obj(n - 1)), item);
    }
    EXPECT_EQ(Captions(m), QStringList({"COM1", "COM2", "COM9", "COM10", "ABC"}));
    // Traced: COM10 goes to 0, COM2 before it to 0, ABC to the end at 2, COM9 between COM2 and
    // COM10 at 1, and COM1 to 0.
    EXPECT_EQ(sig.Take(), QStringList({"insert 0-0", "insert 0-0", "insert 2-2", "insert 1-1", "insert 0-0"}))
        << "one row signal per insert, no re-sort of the list";

    // A persistent index has to follow its row. COM5 goes in at row 2 although index 0 was asked
    // for, which pushes COM9 from 2 to 3.
    QPersistentModelIndex com9(m.index(2, 4));
    TVSPListItem* row = m.Insert(0, "COM5");
    m.SetData(row, Obj(n++));
    EXPECT_EQ(Captions(m), QStringList({"COM1", "COM2", "COM5", "COM9", "COM10", "ABC"}));
    EXPECT_EQ(com9.row(), 3);
    EXPECT_EQ(com9.column(), 4);
    EXPECT_EQ(m.IndexOf(row), 2);
    // IndexOf answers from the number stored in the row, so this loop fails if an insert leaves
    // any row behind it with an old number.
    for (int i = 0; i < m.Count(); ++i) EXPECT_EQ(m.IndexOf(m.Item(i)), i);

    // Equal captions: the wanted index decides among them.
    TVSPListItem* first = m.Insert(0, "COM09");
    TVSPListItem* last = m.Insert(-1, "COM009");
    EXPECT_EQ(m.IndexOf(first), 3);
    EXPECT_EQ(m.IndexOf(last), 5);
    // COM09, COM9 and COM009 are equal to the comparator but are different texts to FindCaption,
    // so only row 4 matches.
    EXPECT_EQ(m.FindCaption("COM9"), m.Item(4)) << "the first row of that caption";

    // A renamed row moves to its place.
    sig.Take();
    m.SetCaption(m.Item(0), "COM99");
    // The cell is signalled at its old row, before the move. Without the renamed row COM99 belongs
    // at 6, and Qt's count before the move makes that 7.
    EXPECT_EQ(sig.Take(), QStringList({"changed 0,0-0,0", "moved 0 to 7"}));
    EXPECT_EQ(Captions(m), QStringList({"COM2", "COM5", "COM09", "COM9", "COM009", "COM10", "COM99", "ABC"}));
    EXPECT_EQ(m.FindCaption("com1"), nullptr);
    EXPECT_EQ(m.FindCaption("com99"), m.Item(6));
    for (int i = 0; i < m.Count(); ++i) EXPECT_EQ(m.IndexOf(m.Item(i)), i);

    // An order that is not transitive (numbers by value, text by letters) still ends.
    TVSPListModel odd;
    odd.SetSortCompare(ListView1Compare);
    // By that rule these names form a circle: COM9 is before COM10 by number, COM10 before COM1A
    // by text, and COM1A before COM9 by text.
    for (const char* c : {"COM10", "COM9", "COM1A", "COM9", "COM10"}) odd.SetData(odd.Insert(-1, c), Obj(1));
    EXPECT_EQ(odd.Count(), 5);
    // COM10 was given the data first, yet a COM9 stands in row 0. The answer must follow row order
    // and not the order of the SetData calls.
    EXPECT_EQ(odd.FindData(Obj(1)), odd.Item(0)) << "the first row with that data";
}

// Start-up stays linear: placing a row costs a binary search, not a pass over the list.
TEST(VSPListModel, SortedInsertsCompareLogarithmicallyOften) {
    TVSPListModel m;
    long compares = 0;
    // The counter is captured by reference because the model keeps its own copy of the comparator.
    m.SetSortCompare([&](const QString& a, const QString& b) {
        ++compares;
        return ListView1Compare(a, b);
    });
    const int count = 2048;
    for (int i = 0; i < count; ++i) {
        // A shuffled order, so rows go everywhere in the list.
        const int k = static_cast<int>((static_cast<long>(i) * 1237) % count);
        m.SetData(m.Insert(-1, QString("COM%1").arg(k)), Obj(k + 1));
    }
    ASSERT_EQ(m.Count(), count);
    for (int i = 0; i < count; ++i) ASSERT_EQ(m.Item(i)->Caption(), QString("COM%1").arg(i));
    // Two searches of at most 12 steps each per row.
    EXPECT_LE(compares, 2L * 12 * count);
}

}  // namespace
