/*
 * Checks how settings travel between the ini file and the global record, and the small readers and
 * writers underneath. Loading converts stored text into typed fields and may write defaults back
 * to the file, while saving writes just the keys the dialog edits. Because both directions change
 * the file, the tests look at returned values and at the stored text, often through a second store
 * opened on the same path. The last test reads single settings through the global store pointer.
 */
#include "core/error.h"
#include "core/globals.h"
#include "core/settings.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

namespace {

QStringList KeysInFileOrder(const QString& path, const QString& section) {
    // A new store is opened on the path, so the keys come from what reached the disk and not from
    // the store under test.
    return IniStore(path).SectionKeys(section);
}

}  // namespace

TEST(GlobalSetRecord, FreshLoadWritesEveryRecordKeyInTableOrder) {
    TempDir d;
    IniStore s(d.file("ZELK.INI"));
    TGlobalSetInfo g;
    LoadGlobalSetInfo(&s, g);

    // The expectation is built from the key table itself, so a key added there is covered without
    // editing this test. Keys outside the record or without write-back must not appear.
    QStringList expected;
    for (const auto& k : GlobalKeyTable())
        if (k.inRecord && k.writeBack) expected << k.name;
    EXPECT_EQ(KeysInFileOrder(d.file("ZELK.INI"), "GlobalSet"), expected);

    EXPECT_EQ(g.RunMode, rm_master);
    // The loaded record holds milliseconds while the file holds seconds: the next test loads a
    // stored 3 as 3000.
    EXPECT_EQ(g.GUIUpdateInterval, 2000);
    EXPECT_EQ(g.Networktimeout, 500);
    EXPECT_EQ(g.Syn_CmdPort, 6100);
    EXPECT_TRUE(g.AutoStartWithWindows);
    EXPECT_FALSE(g.Exit_IgnoreOpenVSP);
    EXPECT_EQ(g.process_priority, ProcessPriority::Normal);
    EXPECT_EQ(g.Start_FormMode, im_normal);
}

TEST(GlobalSetRecord, ConversionsOnLoad) {
    struct Case {
        const char* key;
        const char* stored;
        std::function<void(const TGlobalSetInfo&)> check;
        // Text the file should hold after the load. Out-of-range choices fall back in the record
        // but keep their text, such as Start_FormMode=7, whereas unusable numbers are replaced by
        // the default: Networktimeout=abc becomes 500.
        const char* inFileAfter;
    } cases[] = {
        {"Start_FormMode", "7", [](auto& g) { EXPECT_EQ(g.Start_FormMode, im_normal); }, "7"},
        {"Start_FormMode", "2", [](auto& g) { EXPECT_EQ(g.Start_FormMode, im_mintotray); }, "2"},
        {"Syn_SynDevMode", "5", [](auto& g) { EXPECT_EQ(g.Syn_SynDevMode, 1); }, "5"},
        {"Syn_CmdReportMode", "3", [](auto& g) { EXPECT_EQ(g.Syn_CmdReportMode, 0); }, "3"},
        {"thread_priority", "3", [](auto& g) { EXPECT_EQ(g.thread_priority, ThreadPriority::TimeCritical); }, "3"},
        {"thread_priority", "9", [](auto& g) { EXPECT_EQ(g.thread_priority, ThreadPriority::Normal); }, "9"},
        {"process_priority", "9", [](auto& g) { EXPECT_EQ(g.process_priority, ProcessPriority::Unset); }, "9"},
        {"process_priority", "5", [](auto& g) { EXPECT_EQ(g.process_priority, ProcessPriority::RealTime); }, "5"},
        {"RetryCntinterval", "-1", [](auto& g) { EXPECT_EQ(g.RetryCntinterval, 1000); }, "1000"},
        {"Networktimeout", "abc", [](auto& g) { EXPECT_EQ(g.Networktimeout, 500); }, "500"},
        {"Networktimeout", "$20", [](auto& g) { EXPECT_EQ(g.Networktimeout, 32); }, "$20"},
        {"GUIUpdateInterval", "0", [](auto& g) { EXPECT_EQ(g.GUIUpdateInterval, 0); }, "0"},
        {"GUIUpdateInterval", "3", [](auto& g) { EXPECT_EQ(g.GUIUpdateInterval, 3000); }, "3"},
        {"boot_initvsp", "yes", [](auto& g) { EXPECT_TRUE(g.boot_initvsp); }, "yes"},
        {"Exit_IgnoreOpenVSP", "yes", [](auto& g) { EXPECT_FALSE(g.Exit_IgnoreOpenVSP); }, "yes"},
        {"Exit_IgnoreOpenVSP", "2", [](auto& g) { EXPECT_TRUE(g.Exit_IgnoreOpenVSP); }, "2"},
        {"RunMode", "client", [](auto& g) { EXPECT_EQ(g.RunMode, rm_master); }, "client"},
        {"RunMode", "UDP_BC", [](auto& g) { EXPECT_EQ(g.RunMode, rm_udpb); }, "UDP_BC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.stored);
        TempDir d;
        // The file holds just the key under test, so the other fields come from defaults and
        // cannot disturb the check.
        WriteFile(d.file("ZELK.INI"), std::string("[GlobalSet]\n") + c.key + "=" + c.stored + "\n");
        IniStore s(d.file("ZELK.INI"));
        TGlobalSetInfo g;
        LoadGlobalSetInfo(&s, g);
        c.check(g);
        QString v;
        // Read through a separate store, to see the file and not the loading store's own copy.
        IniStore(d.file("ZELK.INI")).ReadString("GlobalSet", c.key, v);
        EXPECT_EQ(v, c.inFileAfter);
    }
}

TEST(GlobalSetRecord, SaveWritesDialogKeysInOrderAndAppliesAutostart) {
    TempDir d;
    IniStore s(d.file("ZELK.INI"));
    TGlobalSetInfo g;
    g.thread_priority = ThreadPriority::TimeCritical;
    g.process_priority = ProcessPriority::Idle;
    g.GUIUpdateInterval = 5;  // the dialog edits seconds
    g.SimpIntf = true;
    // RunMode and SimpIntf are set here to show below that saving leaves them out of the file.
    g.RunMode = rm_slave;
    std::vector<bool> applied;
    // The callback records its argument on every call, so the comparison also fails if it is
    // called twice or not at all.
    SaveGlobalSetInfo(&s, g, [&](bool on) { applied.push_back(on); });
    EXPECT_EQ(applied, std::vector<bool>{true});
    const QStringList keys = KeysInFileOrder(d.file("ZELK.INI"), "GlobalSet");
    EXPECT_EQ(keys.first(), "process_priority");
    EXPECT_EQ(keys.last(), "synprot");
    EXPECT_EQ(keys.size(), 25);
    EXPECT_FALSE(keys.contains("RunMode"));
    EXPECT_FALSE(keys.contains("SimpIntf"));
    EXPECT_FALSE(keys.contains("TCPIPIntf"));
    QString v;
    s.ReadString("GlobalSet", "thread_priority", v);
    // Priorities are stored as list indexes, not as nice values or enum numbers: 3 is the index
    // that loads back as TimeCritical.
    EXPECT_EQ(v, "3");
    s.ReadString("GlobalSet", "process_priority", v);
    EXPECT_EQ(v, "4");
    s.ReadString("GlobalSet", "GUIUpdateInterval", v);
    // Saved without scaling, unlike the load, which multiplies by 1000. The caller must therefore
    // supply seconds in this field.
    EXPECT_EQ(v, "5");
}

TEST(PriorityIndex, RoundTripAndFallbacks) {
    // Index to priority and back loses nothing for process indexes 0 to 5 and thread indexes 0 to
    // 4.
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(ProcessPriorityToIndex(ProcessPriorityFromIndex(i)), i);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(ThreadPriorityToIndex(ThreadPriorityFromIndex(i)), i);
    EXPECT_EQ(ThreadPriorityFromIndex(5), ThreadPriority::Normal);
    // Idle and Lowest share index 0, so going from a priority to an index and back need not return
    // the same priority.
    EXPECT_EQ(ThreadPriorityToIndex(ThreadPriority::Idle), 0);
    EXPECT_EQ(ThreadPriorityToIndex(ThreadPriority::Lowest), 0);
    EXPECT_EQ(ProcessPriorityToIndex(ProcessPriority::Unset), 0);
}

TEST(IniHelpers, ReadersAndWriteBack) {
    TempDir d;
    WriteFile(d.file("a.ini"), "[S]\nText=\nNum=12\nNeg=-1\nBad=1x\nBool=0\n");
    IniStore s(d.file("a.ini"));
    QString t = "keep";
    // The flag before the default decides what happens to a missing or unusable value. When false,
    // the call returns false and the output keeps its old content; when true, the default is
    // returned and also written to the file.
    EXPECT_FALSE(IniReadString(&s, "S", "Text", false, "def", t));
    EXPECT_EQ(t, "keep");
    EXPECT_TRUE(IniReadString(&s, "S", "Text", true, "def", t));
    EXPECT_EQ(t, "def");
    // An empty default counts as none, so even with write-back the call fails and no key is
    // created.
    EXPECT_FALSE(IniReadString(&s, "S", "Other", true, "", t)) << "no default, nothing written";

    int32_t n = 5;
    EXPECT_TRUE(IniReadInteger(&s, "S", "Num", false, 0, n));
    EXPECT_EQ(n, 12);
    // Set again to a value that is neither stored nor the default, so an untouched output can be
    // told from a filled one.
    n = 5;
    // A stored -1 counts as no value, just like text that is not a number.
    EXPECT_FALSE(IniReadInteger(&s, "S", "Neg", false, 7, n));
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(IniReadInteger(&s, "S", "Bad", false, 7, n));
    EXPECT_TRUE(IniReadInteger(&s, "S", "Bad", true, 7, n));
    EXPECT_EQ(n, 7);

    bool b = true;
    IniReadBool(&s, "S", "Bool", true, true, b);
    EXPECT_FALSE(b);
    IniReadBool(&s, "S", "Missing", false, true, b);
    // The default is true but the output stays false from the read before, so a caller must
    // initialize it.
    EXPECT_FALSE(b) << "no write-back leaves the output alone";
    IniReadBool(&s, "S", "Missing", true, true, b);
    EXPECT_TRUE(b);

    IniStore reread(d.file("a.ini"));
    QString v;
    reread.ReadString("S", "Text", v);
    EXPECT_EQ(v, "def");
    reread.ReadString("S", "Bad", v);
    // The write-back replaced the unusable 1x with the default 7. The missing bool was stored as
    // 1.
    EXPECT_EQ(v, "7");
    reread.ReadString("S", "Missing", v);
    EXPECT_EQ(v, "1");
    EXPECT_FALSE(reread.ReadString("S", "Other", v));

    // A null store reports "not found" and leaves outputs untouched.
    n = 3;
    EXPECT_FALSE(IniReadInteger(nullptr, "S", "Num", true, 9, n));
    EXPECT_EQ(n, 3);
}

TEST(IniHelpers, SectionListsRoundTrip) {
    TempDir d;
    IniStore s(d.file("a.ini"));
    IniWriteSection(&s, "bindapp", {"app1=/opt/a b/run", "app2=/usr/bin/x=y"});
    QStringList lines, values;
    IniReadSectionLines(&s, "bindapp", lines);
    EXPECT_EQ(lines, QStringList({"app1=/opt/a b/run", "app2=/usr/bin/x=y"}));
    IniReadSectionValues(&s, "bindapp", values);
    // Lines are cut at the first equals sign, so a path that contains one survives:
    // app2=/usr/bin/x=y gives /usr/bin/x=y.
    EXPECT_EQ(values, QStringList({"/opt/a b/run", "/usr/bin/x=y"}));
    // The list still holds two lines here, so the empty result shows that a missing section clears
    // it.
    IniReadSectionLines(&s, "none", lines);
    EXPECT_TRUE(lines.isEmpty());
}

TEST(IniHelpers, UnwritableFile) {
    // Root ignores file modes; a folder in place of the file makes every write fail.
    TempDir d;
    QDir().mkpath(d.file("ZELK.INI"));
    IniStore s(d.file("ZELK.INI"));
    EXPECT_FALSE(IniWriteString(&s, "S", "T", "x"));
    // The string writer reports failure by its result, the integer and bool writers by an
    // exception. Loading throws as well, since it has to write the defaults back.
    EXPECT_THROW(IniWriteInteger(&s, "S", "I", 1), ZelkError);
    EXPECT_THROW(IniWriteBool(&s, "S", "B", true), ZelkError);
    TGlobalSetInfo g;
    EXPECT_THROW(LoadGlobalSetInfo(&s, g), ZelkError);
}

TEST(GlobalReaders, PointOfUseDefaultsAndWriteBack) {
    TempDir d;
    IniStore s(d.file("ZELK.INI"));
    // The global pointer refers to a local store, so it must be cleared before the store goes out
    // of scope.
    GConfig = &s;
    EXPECT_EQ(GlobalInt("STNWait"), 10);
    EXPECT_TRUE(GlobalBool("tryCntWhenCreate"));
    EXPECT_EQ(GlobalText("VSPDir"), "/dev");
    EXPECT_TRUE(GlobalText("notekeyword").isEmpty());
    QString v;
    // Reading STNWait stored its default of 10, while notekeyword, whose value came back empty,
    // left no key.
    EXPECT_TRUE(s.ReadString("GlobalSet", "STNWait", v));
    EXPECT_FALSE(s.ReadString("GlobalSet", "notekeyword", v));
    GConfig = nullptr;
    EXPECT_EQ(GlobalInt("NTSWait"), 10) << "no store: the default";
}
