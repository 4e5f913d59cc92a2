// The main window's non-visual core: start-up without a window, row contents, counters,
// note keyword and the close, over the fake transport.
#include "mapping/buildlv_master.h"
#include "mapping/maincore.h"
#include "mapping/tests/fakes.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::fake;
using zelk::testing::WaitUntil;

namespace {

// In file order the rows would be COM10, COM2, ABC, COM9, so a sorted list is told apart from an
// unsorted one. The two notes differ in case, "xabcx" and "ABC", and the keyword test relies on
// that.
const std::string kIni =
    "[GlobalSet]\nRunMode=Client\nSyn_CmdPort=6100\nStart_restvsp=0\nGUIUpdateInterval=1\n"
    "[VSP]\n"
    "COM10=127.0.0.1:7010;Active;Client\n"
    "COM2=127.0.0.1:7002;Active;Client\n"
    "ABC=127.0.0.1:7100;InActive;Client\n"
    "COM9=127.0.0.1:7009;Active;Client\n"
    "[VSPNOTE]\nCOM9=xabcx\nCOM2=ABC\n";

class MainCore : public ::testing::Test {
protected:
    explicit MainCore(const std::string& ini = kIni) : env(ini) {}
    // The core is destroyed while env still stands. The member order gives the same result, since
    // core is declared after env and members go in reverse.
    ~MainCore() override { core.reset(); }

    // The core as the program makes it, with fake client objects.
    void Start() {
        // The globals start from their defaults and are then read from GConfig, so a test has to
        // write its own settings to GConfig before it calls Start().
        GGlobalSet = TGlobalSetInfo{};
        LoadGlobalSetInfo(GConfig, GGlobalSet);
        core = std::make_unique<TMainCore>();
        // The cast gives null when the run mode made another kind of manager. A failed ASSERT
        // leaves only Start(), not the test that called it.
        auto* master = dynamic_cast<TMasterBuildIntf_LV*>(core->CurrBuildIntf());
        ASSERT_NE(master, nullptr);
        // The fakes have to be in place before InitIntf(), because that call builds the rows and
        // their transfer objects.
        master->SetTransFactory(MakeFakeTrans);
        master->SetProgressFactory([] { return nullptr; });
        master->OnSkipLine = nullptr;
        ASSERT_TRUE(core->InitIntf());
    }
    TVSPListModel* List() const { return core->CurrBuildIntf()->ListView(); }
    TVSPListItem* Row(const char* name) const { return core->CurrBuildIntf()->FindVSPItem(name); }
    // The cast holds because MakeFakeTrans made each object. The name must have a row, as the
    // result of Row() is used without a null check.
    FakeTrans* Trans(const char* name) const { return static_cast<FakeTrans*>(Row(name)->Data()); }
    QStringList Captions() const {
        QStringList out;
        for (int i = 0; i < List()->Count(); ++i) out << List()->Item(i)->Caption();
        return out;
    }

    Environment env;
    std::unique_ptr<TMainCore> core;
};

TEST_F(MainCore, StartBuildsSortedRowsWithTheirColumns) {
    Start();
    // The number in a name counts as a number: COM9 comes before COM10, which plain text order
    // would turn round. ABC follows the COM names.
    EXPECT_EQ(Captions(), QStringList({"COM2", "COM9", "COM10", "ABC"}));
    for (const char* name : {"COM2", "COM9", "COM10", "ABC"}) {
        SCOPED_TRACE(name);
        TVSPListItem* row = Row(name);
        FakeTrans* t = Trans(name);
        // The state column shows the port as it was when the row was made (before the start).
        ASSERT_EQ(row->SubItemCount(), 6);
        EXPECT_FALSE(row->SubItem(1).isEmpty());
        // mid(2) leaves sub-items 2 to 5: the two counters, the last operation, still empty, and
        // the note.
        EXPECT_EQ(row->SubItems().mid(2), QStringList({"0", "0", "", t->LiveInfo().Note}));
        EXPECT_EQ(row->SubItem(0), t->TCPIPName());
    }
    EXPECT_EQ(Row("COM9")->SubItem(5), "xabcx");
    EXPECT_TRUE(core->RefreshTimerActive());
    // GUIUpdateInterval=1 in the settings becomes a timer interval of 1000.
    EXPECT_EQ(core->RefreshInterval(), 1000);
}

TEST_F(MainCore, RefreshTimerCopiesCountersWhileTheListIsEnabled) {
    Start();
    Trans("COM9")->netOut = 1234;
    Trans("COM9")->serialOut = 56;
    // Nothing here calls UpdateVSPCounters(), so the row can change only through the timer.
    EXPECT_TRUE(WaitUntil([&] { return Row("COM9")->SubItem(2) == "1234"; }, 5000));
    EXPECT_EQ(Row("COM9")->SubItem(3), "56");
    EXPECT_EQ(Row("COM2")->SubItem(2), "0");

    core->SetListEnabled(false);
    Trans("COM9")->netOut = 99;
    // The direct call shows that the refresh itself respects the disabled list. Waiting for the
    // timer would not prove that a tick had come.
    core->UpdateVSPCounters();
    EXPECT_EQ(Row("COM9")->SubItem(2), "1234") << "a disabled list is not refreshed";
    core->SetListEnabled(true);
    core->UpdateVSPCounters();
    EXPECT_EQ(Row("COM9")->SubItem(2), "99");
}

TEST_F(MainCore, EventsWriteTheLastOperationColumn) {
    Start();
    // The cases run in order on the one row COM10 and build on each other: an ignored event must
    // leave the text of the case before it. So tet_FinaSend still finds "connected", and
    // tset_datarec still finds "no port" in both columns.
    struct Case {
        const char* what;
        std::function<void(FakeTrans*)> fire;
        QString sub1, sub4;  // expected; a null text: as before
    } cases[] = {
        {"connect error", [](FakeTrans* t) { t->FireTCPIP(tet_errorConnect, "refused"); }, {}, "refused"},
        {"connected", [](FakeTrans* t) { t->FireTCPIP(tet_Connected, "connected"); }, {}, "connected"},
        {"kinds after the fifth are ignored", [](FakeTrans* t) { t->FireTCPIP(tet_FinaSend, "x"); }, {}, "connected"},
        {"client connected", [](FakeTrans* t) { t->FireTCPIP(tet_clientcnt, ""); }, {}, "msg_clientcnt"},
        {"port not open", [](FakeTrans* t) { t->FireSerial(tset_serialnotopen, "not open"); }, {}, "not open"},
        {"create failed", [](FakeTrans* t) { t->FireSerial(tst_createvspfalse, "no port"); }, "no port", "no port"},
        {"other serial kinds", [](FakeTrans* t) { t->FireSerial(tset_datarec, "x"); }, "no port", "no port"},
    };
    ::testing::internal::CaptureStderr();
    // The echo goes to stderr, so the capture has to begin before the first event is fired.
    core->SetEchoEvents(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.fire(Trans("COM10"));
        if (!c.sub1.isNull()) {
            EXPECT_EQ(Row("COM10")->SubItem(1), c.sub1);
        }
        EXPECT_EQ(Row("COM10")->SubItem(4), c.sub4);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("COM10: refused"), std::string::npos) << err;
    EXPECT_EQ(Row("COM2")->SubItem(4), "") << "other rows are untouched";

    Trans("COM2")->SetState(vs_openserial);
    Trans("COM2")->FireStateUpdate();
    // The expected text is made from a copy of the record, and the last check reads the record
    // again to see that vs_openserial is still there.
    TVSPInfo info = Trans("COM2")->LiveInfo();
    QString text;
    VSPStateText(info, false, text);
    EXPECT_EQ(Row("COM2")->SubItem(4), text);
    EXPECT_EQ(Row("COM2")->SubItem(1), Trans("COM2")->VSPConfigStr());
    EXPECT_EQ(Trans("COM2")->LiveInfo().State, vs_openserial) << "showing the state does not consume it";
}

TEST_F(MainCore, NoteKeywordHighlightsMatchingNotes) {
    // The keyword is written before Start(), which is when the core takes it over. It matches
    // inside a note, so "abc" finds "xabcx".
    GConfig->WriteString("GlobalSet", "notekeyword", "abc");
    Start();
    EXPECT_EQ(core->NoteKeyword, "abc");
    EXPECT_TRUE(core->RowHighlighted(Row("COM9")));
    EXPECT_FALSE(core->RowHighlighted(Row("COM2"))) << "case counts";
    EXPECT_FALSE(core->RowHighlighted(Row("COM10")));
    core->SetListEnabled(false);
    EXPECT_FALSE(core->RowHighlighted(Row("COM9")));
}

TEST_F(MainCore, CloseIsRefusedWhileAPortIsOpenAndTheExitReleasesAnyway) {
    Start();
    // One open port is enough to refuse the close, and the refusal must neither touch the file nor
    // stop the other three ports.
    Port("COM9")->open = true;
    const std::string before = env.FileText();
    EXPECT_FALSE(core->CloseQuery());
    EXPECT_EQ(env.FileText(), before);
    EXPECT_EQ(World().live.size(), 4u);

    core->ReleaseForExit();
    // The three closed ports are gone and the open COM9 is left; it goes when the core is
    // destroyed.
    EXPECT_EQ(World().live.size(), 1u);
    EXPECT_NE(Port("COM9"), nullptr);
    core.reset();
    EXPECT_TRUE(World().live.empty());
    QStringList lines;
    IniReadSectionLines(GConfig, "VSP", lines);
    // The settings began with COM10, so COM2 on the first line shows that the sorted rows were
    // written.
    EXPECT_EQ(lines.size(), 4) << "the list was saved in row order";
    EXPECT_TRUE(lines.first().startsWith("COM2=")) << lines.first().toStdString();
}

TEST_F(MainCore, SimpleInterfaceShowsEventsInTheStateColumn) {
    GConfig->WriteString("GlobalSet", "SimpIntf", "1");
    Start();
    EXPECT_EQ(List()->columnCount(), 4);
    // A row has just two sub-items here, the endpoint and the state, so events go to sub-item 1
    // instead of 4.
    EXPECT_EQ(Row("COM2")->SubItems(), QStringList({"127.0.0.1:7002", ""}));
    Trans("COM2")->FireTCPIP(tet_errorConnect, "refused");
    EXPECT_EQ(Row("COM2")->SubItem(1), "refused");
    Trans("COM2")->FireSerial(tset_serialnotopen, "not open");
    EXPECT_EQ(Row("COM2")->SubItem(1), "refused") << "serial events are not shown";
    Trans("COM2")->netOut = 7;
    core->UpdateVSPCounters();
    // The full layout keeps its counters in sub-items 2 and 3; the update must not add them to a
    // short row.
    EXPECT_EQ(Row("COM2")->SubItemCount(), 2) << "no counters";
}

TEST_F(MainCore, WithoutBootBuildNothingIsBuiltAndNothingRewritten) {
    GConfig->WriteString("GlobalSet", "boot_initvsp", "0");
    GConfig->WriteString("GlobalSet", "GUIUpdateInterval", "0");
    // The two edits are put in the file now, so that the later comparison shows only what the
    // close writes.
    GConfig->Flush();
    Start();
    EXPECT_EQ(List()->Count(), 0);
    EXPECT_FALSE(core->RefreshTimerActive());
    const std::string before = env.FileText();
    EXPECT_TRUE(core->CloseQuery());
    EXPECT_EQ(env.FileText(), before);
}

TEST_F(MainCore, BoundProgramsStartAfterTheBuild) {
    const QString script = env.home.file("bound.sh");
    zelk::testing::WriteFile(script, "#!/bin/sh\necho started > \"$(dirname \"$0\")/bound.out\"\n");
    // Without the execute permission the script could not be started as a program.
    QFile(script).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    GConfig->WriteString("bindapp", "0", script);
    Start();
    EXPECT_TRUE(WaitUntil([&] { return QFile::exists(env.home.file("bound.out")); }, 5000));
}

TEST_F(MainCore, RunModesWithoutManagerDoNothing) {
    for (TRunMode mode : {rm_none}) {
        GRunMode = mode;
        TMainCore c;
        EXPECT_EQ(c.CurrBuildIntf(), nullptr);
        EXPECT_FALSE(c.InitIntf());
        EXPECT_TRUE(c.CloseQuery());
    }
    // GRunMode is global, so it is set back before the fixture is torn down.
    GRunMode = rm_master;
    EXPECT_TRUE(World().live.empty());
}

}  // namespace
