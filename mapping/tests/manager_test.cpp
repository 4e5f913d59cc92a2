// The list-view manager and the client-mode manager over a fake transport: rows, adding,
// changing, removing, saving, releasing, finding and relaying events.
#include "mapping/buildlv_master.h"
#include "mapping/tests/fakes.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::fake;

namespace {

// The run mode is Client, so a line that ends in ";Server" belongs to another mode and gets no
// port.
const std::string kBaseIni = "[GlobalSet]\nRunMode=Client\nSyn_CmdPort=6100\n";

class Manager : public ::testing::Test {
protected:
    // The manager is ready after this but has no rows: a test fills it with BuildAllVSP() from the
    // settings or with Add(). env is initialised first, so GConfig can be handed over here.
    explicit Manager(const std::string& vsp = "") : env(kBaseIni + vsp) {
        mgr = std::make_unique<TMasterBuildIntf_LV>();
        mgr->SetTransFactory(MakeFakeTrans);
        mgr->SetGConfig_ini(GConfig);
        mgr->SetProgressFactory([] { return nullptr; });
    }
    // The manager still holds ports and the GConfig pointer, so it is destroyed before env.
    ~Manager() override { mgr.reset(); }

    static TVSPInfo Info(const QString& name, const QString& addr = "127.0.0.1", int port = 7001) {
        TVSPInfo i;
        ResetVSPInfo(i);
        i.SerialName = name;
        i.IPAddr = addr;
        i.Port = port;
        i.MapMode = rm_master;
        i.BootActive = true;
        return i;
    }
    QStringList Rows() const {
        QStringList out;
        for (int i = 0; i < mgr->ListView()->Count(); ++i) out << mgr->ListView()->Item(i)->Caption();
        return out;
    }
    // Gives null both for a name without a row and for a row whose object was released, so callers
    // check it where either can happen.
    FakeTrans* Trans(const QString& name) const {
        TVSPListItem* item = mgr->FindVSPItem(name);
        return item ? static_cast<FakeTrans*>(item->Data()) : nullptr;
    }
    // Reads the section through the GConfig store; VSPText() below reads the text of the file
    // itself.
    QStringList StoredLines() const {
        QStringList out;
        IniReadSectionLines(GConfig, "VSP", out);
        return out;
    }
    void Add(std::initializer_list<const char*> names) {
        int port = 7001;
        for (const char* n : names) {
            TVSPInfo i = Info(n, "127.0.0.1", port++);
            ASSERT_TRUE(mgr->AddVSP(i, true)) << n;
        }
    }

    // Reloads the settings file written as `vsp` after the base lines.
    void Reload(const std::string& vsp) {
        // The file is written before the new store is made, as the store reads it. The manager is
        // then given the new pointer at once, because the one it holds has just been deleted.
        zelk::testing::WriteFile(env.home.file("ZELK.INI"), kBaseIni + vsp);
        delete GConfig;
        GConfig = new IniStore(env.home.file("ZELK.INI"));
        mgr->SetGConfig_ini(GConfig);
    }
    // The [VSP] section of the file as text, up to the next section.
    std::string VSPText() const {
        const std::string text = env.FileText();
        // The header is part of the result. The end is the line break before the next "[", and to
        // + 1 keeps that break, so a blank line before [VSPNOTE] is included:
        // "[VSP]\nA=1\n\n[VSPNOTE]" gives "[VSP]\nA=1\n\n". Without a later section the text runs
        // to the end of the file.
        const size_t from = text.find("[VSP]\n");
        if (from == std::string::npos) return {};
        const size_t to = text.find("\n[", from);
        return text.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    }
    // The notices of lines that got no port (no language file: key and arguments).
    QStringList SkipNotices() const {
        // The key and its space are 19 characters, which mid(19) cuts off. What is left is the
        // line number in the section, the reason with its arguments, and the line as it stands.
        QStringList out;
        for (const QString& m : env.sink->shown)
            if (m.startsWith("fmt_vsplineskipped ")) out << m.mid(19);
        return out;
    }

    // env has to stay declared before mgr: the constructor uses the GConfig that env provides, and
    // destruction runs the other way round.
    Environment env;
    std::unique_ptr<TMasterBuildIntf_LV> mgr;
};

// Two of the ten lines cannot be built: COM3 has a port number above 65535 and COM8 lacks the
// third field. The InActive COM2 and the host name of COM9 are valid.
class ManagerWithList : public Manager {
protected:
    ManagerWithList()
        : Manager("[VSP]\n"
                  "COM1=127.0.0.1:7001;Active;Client\n"
                  "COM2=127.0.0.1:7002;InActive;Client\n"
                  "COM3=127.0.0.1:99999999;Active;Client\n"
                  "COM4=127.0.0.1:7004;Active;Client\n"
                  "COM5=127.0.0.1:7005;Active;Client\n"
                  "COM6=127.0.0.1:7006;Active;Client\n"
                  "COM7=127.0.0.1:7007;Active;Client\n"
                  "COM8=127.0.0.1:7008;Active\n"
                  "COM9=scale.local:7009;Active;Client\n"
                  "COM10=127.0.0.1:7010;Active;Client\n"
                  "[VSPNOTE]\nCOM4=weighing scale\n") {}
};

TEST_F(ManagerWithList, TenLinesTwoInvalidBuildEightPortsAndKeepTheOtherTwoWhenSaved) {
    const std::string before = env.FileText();
    mgr->BuildAllVSP();
    // The rows follow the order of the file. COM2 is listed as well: InActive does not keep a
    // mapping from getting its row and port.
    const QStringList eight = {"COM1", "COM2", "COM4", "COM5", "COM6", "COM7", "COM9", "COM10"};
    EXPECT_EQ(Rows(), eight);
    for (const QString& n : eight) {
        ASSERT_NE(Port(n), nullptr) << n.toStdString();
        ASSERT_NE(Trans(n), nullptr);
        EXPECT_EQ(Trans(n)->IntfItem, mgr->FindVSPItem(n)) << "the object knows its row";
    }
    // Line numbers count from 1 within the section. For COM8 the arguments 2 and 3 are the fields
    // found and the fields needed.
    EXPECT_EQ(SkipNotices(), QStringList({"3 fmt_vspline_endpoint 127.0.0.1:99999999 COM3=127.0.0.1:99999999;Active;Client",
                                          "8 fmt_vspline_fieldcount 2 3 COM8=127.0.0.1:7008;Active"}));
    EXPECT_EQ(Trans("COM4")->LiveInfo().Note, "weighing scale");
    EXPECT_EQ(env.FileText(), before);

    ASSERT_TRUE(mgr->SaveAllVSP());
    EXPECT_EQ(env.FileText(), before) << "nothing changed, so the file reads as before";
    QString note;
    // A store made afresh reads the note from the disk, so the check does not rest on what GConfig
    // holds in memory.
    EXPECT_TRUE(IniStore(env.home.file("ZELK.INI")).ReadString("VSPNOTE", "COM4", note));
    EXPECT_EQ(note, "weighing scale");
}

TEST_F(Manager, SavingKeepsTheSectionInPlaceWithItsComments) {
    Reload("[VSP]\n; the scales of line 2\nCOM1=127.0.0.1:7001;Active;Client\n\n[VSPNOTE]\nCOM1=scale\n");
    mgr->BuildAllVSP();
    TVSPInfo n = Info("COM2", "127.0.0.1", 7002);
    ASSERT_TRUE(mgr->AddVSP(n, true));
    ASSERT_TRUE(mgr->SaveAllVSP());
    const std::string text = env.FileText();
    // The new line goes after the last mapping and before the blank line that closes the section;
    // the comment stays above COM1.
    EXPECT_EQ(text.substr(text.find("[VSP]")),
              "[VSP]\n; the scales of line 2\nCOM1=127.0.0.1:7001;Active;Client\n"
              "COM2=127.0.0.1:7002;Active;Client\n\n[VSPNOTE]\nCOM1=scale\n");
}

// The steps run in order, each on the rows the one before it left. The lambdas look up Trans()
// when they run, not when the table is made, because a change makes a new object for the row.
TEST_F(Manager, AddUpdateDeleteReplaceKeepRowPositions) {
    Add({"COM1", "COM2", "COM3"});
    ASSERT_EQ(Rows(), QStringList({"COM1", "COM2", "COM3"}));

    struct Step {
        const char* what;
        std::function<bool()> op;
        bool result;
        QStringList rows;
    };
    env.sink->answer = true;
    TVSPInfo renamed = Info("COM7", "10.0.0.9", 4001);
    TVSPInfo moved = Info("COM3", "10.0.0.3", 4003);
    TVSPInfo inserted = Info("COM0", "10.0.0.1", 4000);
    // ListIndex 0 puts the new row at the top; the other records keep the value from
    // ResetVSPInfo(), with which Add() appends.
    inserted.ListIndex = 0;
    // Names match without regard to case, so "com7" replaces the row COM7 in its place and brings
    // its own spelling.
    TVSPInfo replacement = Info("com7", "10.0.0.7", 4007);
    Step steps[] = {
        {"rename the middle row", [&] { return mgr->UpdateVSP(Trans("COM2")->VSPInfo(), renamed, true); }, true,
         {"COM1", "COM7", "COM3"}},
        {"change the last row's endpoint", [&] { return mgr->UpdateVSP(Trans("COM3")->VSPInfo(), moved, false); },
         true, {"COM1", "COM7", "COM3"}},
        {"insert at the top", [&] { return mgr->AddVSP(inserted, true); }, true, {"COM0", "COM1", "COM7", "COM3"}},
        {"replace a row by name (Yes)", [&] { return mgr->AddVSP(replacement, true); }, true,
         {"COM0", "COM1", "com7", "COM3"}},
        {"delete a row", [&] { return mgr->DelVSP(Info("COM1")); }, true, {"COM0", "com7", "COM3"}},
        {"delete a name that is not listed", [&] { return mgr->DelVSP(Info("COM99")); }, false,
         {"COM0", "com7", "COM3"}},
        {"update a name that is not listed", [&] { TVSPInfo n = Info("COM98"); return mgr->UpdateVSP(Info("COM99"), n, false); },
         false, {"COM0", "com7", "COM3"}},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.op(), s.result);
        EXPECT_EQ(Rows(), s.rows);
        // After each step, also a refused one, a row must have an object of the same name and an
        // existing port.
        for (int i = 0; i < mgr->ListView()->Count(); ++i) {
            TVSPListItem* item = mgr->ListView()->Item(i);
            ASSERT_NE(item->Data(), nullptr);
            EXPECT_EQ(item->Data()->LiveInfo().SerialName, item->Caption());
            EXPECT_NE(Port(item->Caption()), nullptr) << "every row's port exists";
        }
    }
    EXPECT_EQ(Port("COM2"), nullptr);
    EXPECT_EQ(Port("COM1"), nullptr);
    EXPECT_EQ(Trans("COM3")->TCPIPName(), "10.0.0.3:4003");
    EXPECT_EQ(Trans("COM7")->TCPIPName(), "10.0.0.7:4007");
    // Only the rename passed true to UpdateVSP() and was confirmed. Adding a new name and deleting
    // ask nothing.
    EXPECT_EQ(env.sink->asked.size(), 2) << "one update confirmation, one replace question";
}

TEST_F(Manager, AnswersNoLeaveEverythingAsItWas) {
    Add({"COM1", "COM2"});
    env.sink->answer = false;
    TVSPInfo n = Info("COM5");
    // The question comes before anything is taken down, so a No returns false with the old port
    // still running.
    EXPECT_FALSE(mgr->UpdateVSP(Trans("COM1")->VSPInfo(), n, true));
    TVSPInfo dup = Info("com2", "10.9.9.9", 1);
    // "com2" is the listed COM2 in another case, so this add asks whether to replace the row.
    // After the No, COM2 keeps the endpoint that Add() gave it.
    EXPECT_FALSE(mgr->AddVSP(dup, true));
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM2"}));
    EXPECT_EQ(Trans("COM2")->TCPIPName(), "127.0.0.1:7002");
    EXPECT_EQ(env.sink->asked.size(), 2);
}

TEST_F(Manager, UpdateThatCannotBuildPutsTheOldMappingBack) {
    Add({"COM1", "COM2", "COM3"});
    // The fake world now fails to create COM8, so the update gets as far as the new port and has
    // to go back.
    World().refuse.insert("COM8");
    TVSPInfo n = Info("COM8", "10.0.0.8", 4008);
    EXPECT_FALSE(mgr->UpdateVSP(Trans("COM2")->VSPInfo(), n, false));
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM2", "COM3"}));
    ASSERT_NE(Trans("COM2"), nullptr);
    EXPECT_EQ(Trans("COM2")->TCPIPName(), "127.0.0.1:7002");
    // The old mapping is running again in its old place, not merely listed.
    EXPECT_TRUE(Trans("COM2")->ActivePortMap());
    EXPECT_NE(Port("COM2"), nullptr);
    EXPECT_FALSE(env.sink->shown.isEmpty()) << "the failure of the new port was reported";
}

TEST_F(Manager, PortHeldOpenBlocksRemovalChangeAndRelease) {
    Add({"COM1", "COM2", "COM3"});
    // The list is saved first, so the file already has the three mappings and the later comparison
    // shows any write by a refused call.
    ASSERT_TRUE(mgr->SaveAllVSP());
    Port("COM2")->open = true;
    // The answer is Yes throughout, so the refusals below come from the open port and not from the
    // user.
    env.sink->answer = true;
    TVSPInfo n = Info("COM2", "10.0.0.2", 1);
    const std::string before = env.FileText();

    // An open port is reported by an exception, unlike a No or an unknown name, which return
    // false. After each throw the rows, ports and endpoint must be as before, also for the
    // release, which may not stop COM1 before it finds COM2 open.
    EXPECT_THROW(mgr->DelVSP(Info("COM2")), ZelkError);
    EXPECT_THROW(mgr->UpdateVSP(Trans("COM2")->VSPInfo(), n, true), ZelkError);
    EXPECT_THROW(mgr->AddVSP(n, true), ZelkError);
    EXPECT_THROW(mgr->ReleaseAllVSP(), ZelkError);
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM2", "COM3"}));
    for (const char* name : {"COM1", "COM2", "COM3"}) EXPECT_NE(Port(name), nullptr) << name;
    EXPECT_EQ(Trans("COM2")->TCPIPName(), "127.0.0.1:7002");
    EXPECT_EQ(env.FileText(), before) << "a refused close saves nothing";
    ASSERT_FALSE(env.sink->shown.isEmpty());
    EXPECT_TRUE(env.sink->shown.last().contains("COM2")) << env.sink->shown.last().toStdString();

    QString open;
    EXPECT_TRUE(mgr->GetOpenVSPName(open));
    EXPECT_EQ(open, "COM2");
    // The setting takes effect at the next call, without a restart. COM2 is still open, but
    // GetOpenVSPName() no longer reports it, and so the release goes ahead.
    GConfig->WriteString("GlobalSet", "Exit_IgnoreOpenVSP", "1");
    EXPECT_FALSE(mgr->GetOpenVSPName(open));
    // COM4 is added but not saved, so the four stored lines at the end can only come from the
    // release.
    TVSPInfo extra = Info("COM4", "127.0.0.1", 7004);
    ASSERT_TRUE(mgr->AddVSP(extra, true));
    EXPECT_NO_THROW(mgr->ReleaseAllVSP());
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM2", "COM3", "COM4"})) << "rows stay after the release";
    EXPECT_NE(Port("COM2"), nullptr) << "the open port keeps running";
    EXPECT_NE(mgr->FindVSPItem("COM2")->Data(), nullptr);
    // A released row keeps its place but loses its object, so Data() is null; only the row of the
    // open port still has one.
    for (const char* name : {"COM1", "COM3", "COM4"}) {
        EXPECT_EQ(Port(name), nullptr) << name;
        EXPECT_EQ(mgr->FindVSPItem(name)->Data(), nullptr) << name;
    }
    EXPECT_EQ(StoredLines().size(), 4) << "the release saved the list first";
    EXPECT_FALSE(mgr->ActiveIntf());
}

TEST_F(Manager, ServiceRunReleasesDespiteOpenPorts) {
    Add({"COM1"});
    Port("COM1")->open = true;
    // GServiceMode is global and is set back right after the release, so that it does not reach
    // other tests. EXPECT_NO_THROW does not leave the test, so the reset runs even if the release
    // throws.
    GServiceMode = true;
    QString name;
    EXPECT_FALSE(mgr->GetOpenVSPName(name));
    EXPECT_NO_THROW(mgr->ReleaseAllVSP());
    GServiceMode = false;
    EXPECT_NE(Port("COM1"), nullptr) << "DelVSPItem still refuses the open port";
}

TEST_F(Manager, ReleaseAnywayStopsWhatItCan) {
    Add({"COM1", "COM2", "COM3"});
    Port("COM1")->open = true;
    // This release does not throw at the open COM1 but passes over it and goes on with the others.
    mgr->ReleaseAllVSPAnyway();
    EXPECT_NE(Port("COM1"), nullptr);
    EXPECT_EQ(Port("COM2"), nullptr);
    EXPECT_EQ(Port("COM3"), nullptr);
    // Add() alone stores nothing in this test, so the three lines show that this release saves the
    // list too.
    EXPECT_EQ(StoredLines().size(), 3);
    mgr.reset();
    EXPECT_EQ(Port("COM1"), nullptr) << "the port goes with the manager";
}

class ManagerNoBuild : public Manager {
protected:
    ManagerNoBuild() : Manager("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\nbad=line\nCOM2=10.0.0.2:7002;Active;Server\n") {}
};

// BuildAllVSP() is not called, so the manager has no rows while the file has three lines. Saving
// just the rows would empty the section.
TEST_F(ManagerNoBuild, ReleaseWithoutBuildKeepsTheStoredLines) {
    const std::string before = env.FileText();
    mgr->ReleaseAllVSP();
    EXPECT_EQ(env.FileText(), before);

    // A mapping added later is saved together with the lines that were never built.
    TVSPInfo n = Info("COM3", "127.0.0.1", 7003);
    ASSERT_TRUE(mgr->AddVSP(n, true));
    ASSERT_TRUE(mgr->SaveAllVSP());
    EXPECT_EQ(StoredLines(), QStringList({"COM1=127.0.0.1:7001;Active;Client", "bad=line",
                                          "COM2=10.0.0.2:7002;Active;Server", "COM3=127.0.0.1:7003;Active;Client"}));
    // The stored COM1 has no row yet. The new row "com1" takes over its name, so the old line is
    // dropped and the new one is written in row order, after COM3.
    TVSPInfo again = Info("com1", "10.1.1.1", 1);
    ASSERT_TRUE(mgr->AddVSP(again, true));
    mgr->ReleaseAllVSP();
    EXPECT_EQ(StoredLines(), QStringList({"bad=line", "COM2=10.0.0.2:7002;Active;Server",
                                          "COM3=127.0.0.1:7003;Active;Client", "com1=10.1.1.1:1;Active;Client"}))
        << "a row stands for the stored line of its name";
}

TEST_F(Manager, BuildAndReleaseEachChangeThePortsInOneBatch) {
    Reload("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\nCOM2=127.0.0.1:7002;Active;Client\n"
           "COM3=127.0.0.1:7003;Active;Client\n");
    mgr->BuildAllVSP();
    EXPECT_EQ(World().created, 3);
    // The fake counts separately the ports made while a batch is active. Equal counts mean that no
    // port was made outside it.
    EXPECT_EQ(World().madeInBatch, 3);
    EXPECT_FALSE(VSPortBatch::Active()) << "the batch ends with the build";
    mgr->ReleaseAllVSP();
    EXPECT_EQ(World().deleted, 3);
    EXPECT_EQ(World().deletedInBatch, 3);
    EXPECT_FALSE(VSPortBatch::Active());
}

TEST_F(Manager, BadInputKeepsRowsWithTheErrorAndTheOthersRun) {
    GConfig->WriteString("VSP", "COM1", "127.0.0.1:7001;Active;Client");
    // A name with a path in it and a port the system refuses both keep their rows, so the user can
    // see the error there.
    GConfig->WriteString("VSP", "../COM2", "127.0.0.1:7002;Active;Client");
    GConfig->WriteString("VSP", "COM3", "127.0.0.1:7003;Active;Client");
    // Endpoints need not be unique in client mode: COM4 is built next to COM1 with the same
    // address and port.
    GConfig->WriteString("VSP", "COM4", "127.0.0.1:7001;Active;Client");  // the endpoint of COM1 again
    GConfig->WriteString("VSP", "COM5", "127.0.0.1:7005;Active;Client");
    GConfig->Flush();
    World().refuse.insert("COM3");
    std::map<QString, QString> errors;
    // The handler is set before the build, because the failures are reported while it runs. They
    // are gathered by row caption, so the errors can be matched to the names.
    mgr->OnIntfSerialEvent = [&](QObject* sender, TVSPListItem* item, TSerialEventType type, const TEventData& d,
                                 bool&) {
        EXPECT_EQ(sender, mgr.get());
        if (type == tst_createvspfalse) errors[item->Caption()] = d.Msg;
    };
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"COM1", "../COM2", "COM3", "COM4", "COM5"}));
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_FALSE(errors["../COM2"].isEmpty());
    EXPECT_FALSE(errors["COM3"].isEmpty());
    for (const char* name : {"COM1", "COM4", "COM5"}) EXPECT_NE(Port(name), nullptr) << name;
    EXPECT_EQ(Port("../COM2"), nullptr);
    EXPECT_EQ(Port("COM3"), nullptr);
}

TEST_F(Manager, DuplicateNamesBuildTheFirstAndAskAboutTheSecond) {
    Reload("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\ncom1=127.0.0.1:7009;Active;Client\n");
    const std::string before = VSPText();
    // With No the first line keeps its port and the second gets none. The skipped line is still
    // saved as it stands, so the section does not change.
    env.sink->answer = false;
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"COM1"}));
    EXPECT_EQ(Trans("COM1")->TCPIPName(), "127.0.0.1:7001");
    ASSERT_EQ(env.sink->asked.size(), 1);
    EXPECT_TRUE(env.sink->asked[0].contains("com1"));
    // The first 2 is the number of the skipped line; the 1 after the name is the line that already
    // uses it.
    EXPECT_EQ(SkipNotices(), QStringList({"2 fmt_vspline_duplicate com1 1 com1=127.0.0.1:7009;Active;Client"}))
        << "the skipped line is named, with the line that has the name";
    ASSERT_TRUE(mgr->SaveAllVSP());
    EXPECT_EQ(VSPText(), before);

    // Answered Yes, the second line replaces the first, and saving writes what runs.
    Reload("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\ncom1=127.0.0.1:7009;Active;Client\n");
    // The manager above already has the row COM1, so the second half needs a new one, with its
    // factories and settings given again.
    mgr = std::make_unique<TMasterBuildIntf_LV>();
    mgr->SetTransFactory(MakeFakeTrans);
    mgr->SetGConfig_ini(GConfig);
    mgr->SetProgressFactory([] { return nullptr; });
    env.sink->answer = true;
    // The notice from the first half is removed, or the check for no skipped lines would find it.
    env.sink->shown.clear();
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"com1"}));
    EXPECT_TRUE(SkipNotices().isEmpty());
    ASSERT_TRUE(mgr->SaveAllVSP());
    // The replaced line is gone from the file, since the row "com1" now stands for that name.
    EXPECT_EQ(StoredLines(), QStringList({"com1=127.0.0.1:7009;Active;Client"}));
}

// A user's configuration is never lost by saving: lines without a port stay as they are.
TEST_F(Manager, LinesThatGetNoPortAreToldAndSavedAsTheyStandInTheirPlaces) {
    Reload("[VSP]\n"
           "; scales\n"                                // 1
           "COM1=127.0.0.1:7001;Active;Client\n"       // 2
           "COM2=0.0.0.0:7002;Active;Server\n"         // 3: another run mode
           "COM3=127.0.0.1:7003;Active;Clinet\n"       // 4: one typo
           "=127.0.0.1:7004;Active;Client\n"           // 5: no name
           "COM5 127.0.0.1:7005;Active;Client\n"       // 6: no "="
           "com1=127.0.0.1:7006;Active;Client\n"       // 7: the name of line 2
           "COM7=127.0.0.1:7007;Active;Client\n"       // 8
           "\n[VSPNOTE]\nCOM1=scale\n");
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM7"}));
    // The comment line counts too, so the COM2 line is number 3. The arguments of othermode are
    // the mode in the line and then the mode of this run.
    EXPECT_EQ(SkipNotices(), QStringList({
                                 "3 fmt_vspline_othermode Server Client COM2=0.0.0.0:7002;Active;Server",
                                 "4 fmt_vspline_mode Clinet COM3=127.0.0.1:7003;Active;Clinet",
                                 "5 msg_vspline_noname =127.0.0.1:7004;Active;Client",
                                 "6 msg_vspline_noequals COM5 127.0.0.1:7005;Active;Client",
                                 "7 fmt_vspline_duplicate com1 2 com1=127.0.0.1:7006;Active;Client",
                             }));

    // Rows come and go; the lines without a port keep their places among the others.
    TVSPInfo added = Info("COM9", "127.0.0.1", 7009);
    // COM9 is appended and COM7 taken away, so COM9 ends up after the unbuilt lines, where COM7
    // stood. The skipped com1 line is not merged with the row COM1: both are written, each in its
    // place.
    ASSERT_TRUE(mgr->AddVSP(added, true));
    ASSERT_TRUE(mgr->DelVSP(Info("COM7")));
    ASSERT_TRUE(mgr->SaveAllVSP());
    EXPECT_EQ(VSPText(), "[VSP]\n"
                         "; scales\n"
                         "COM1=127.0.0.1:7001;Active;Client\n"
                         "COM2=0.0.0.0:7002;Active;Server\n"
                         "COM3=127.0.0.1:7003;Active;Clinet\n"
                         "=127.0.0.1:7004;Active;Client\n"
                         "COM5 127.0.0.1:7005;Active;Client\n"
                         "com1=127.0.0.1:7006;Active;Client\n"
                         "COM9=127.0.0.1:7009;Active;Client\n"
                         "\n");

    // The release at the end saves the same, and the next start reads the same lines.
    mgr->ReleaseAllVSP();
    const std::string saved = VSPText();
    EXPECT_NE(saved.find("COM3=127.0.0.1:7003;Active;Clinet\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("=127.0.0.1:7004;Active;Client\n"), std::string::npos) << saved;
}

// Running out of descriptors ends the build, unlike other failures, since each further port would
// fail the same way. The failed port gets no row, and the lines from there on stay in the file.
TEST_F(Manager, OutOfDescriptorsIsSaidOnceAndTheRestIsKeptUntried) {
    Reload("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\nCOM2=127.0.0.1:7002;Active;Client\n"
           "COM3=127.0.0.1:7003;Active;Client\nCOM4=127.0.0.1:7004;Active;Client\n"
           "COM5=0.0.0.0:7005;Active;Server\nCOM6=127.0.0.1:7006;Active;Client\n");
    const std::string before = VSPText();
    // refuseErrno makes the fake fail with this error code, so the manager can see the reason.
    // Under plain refuse the row stays with its error.
    World().refuseErrno["COM3"] = EMFILE;
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM2"})) << "the failed port gives back what it held";
    EXPECT_NE(Port("COM1"), nullptr);
    EXPECT_NE(Port("COM2"), nullptr);
    // The fake notes each name it is asked to make, so a count of 0 means not even an attempt.
    EXPECT_EQ(World().tried.count("COM4") + World().tried.count("COM6"), 0u) << "no port that cannot succeed is tried";
    QStringList told;
    for (const QString& m : env.sink->shown)
        if (m.startsWith("fmt_vspnofiles")) told << m;
    ASSERT_EQ(told.size(), 1) << env.sink->shown.join('\n').toStdString();
    EXPECT_TRUE(told[0].startsWith("fmt_vspnofiles COM3 ")) << told[0].toStdString();
    // The 2 leaves out COM3, which the notice names, and COM5, which belongs to another run mode
    // and would not have been started anyway.
    EXPECT_TRUE(told[0].endsWith(" 2")) << "COM4 and COM6 were not started: " << told[0].toStdString();
    // COM5 is still reported although it comes after the failure, because its reason has nothing
    // to do with descriptors.
    EXPECT_EQ(SkipNotices(), QStringList({"5 fmt_vspline_othermode Server Client COM5=0.0.0.0:7005;Active;Server"}))
        << "the lines not started are not listed one by one";

    mgr->ReleaseAllVSP();
    // The release saves with only two rows built; the four other lines must come through
    // unchanged.
    EXPECT_EQ(VSPText(), before) << "every mapping is still in the file";
}

// A port backend that does not say why it failed: the free descriptors tell. Run in a child
// whose descriptors run out after two ports.
TEST_F(Manager, OutOfDescriptorsIsFoundEvenWhenThePortDoesNotSayWhy) {
    Reload("[VSP]\nCOM1=127.0.0.1:7001;Active;Client\nCOM2=127.0.0.1:7002;Active;Client\n"
           "COM3=127.0.0.1:7003;Active;Client\nCOM4=127.0.0.1:7004;Active;Client\n");
    // The lowered limit and the used-up descriptors stay within the child. Its return value
    // carries the result: 0 is success, and each other number names the step that went wrong.
    const int rc = zelk::testing::RunInChild(false, [this] {
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        // Only the soft limit is lowered, to 512 at most, so the loop that takes every descriptor
        // ends soon.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, 512);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
        // Every descriptor taken, then room for exactly two more ports.
        std::vector<int> held;
        // The loop ends when open() fails. With the two last ones closed again, COM1 and COM2 can
        // be made and COM3 finds none left.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        if (held.size() < 2) return 5;
        for (int i = 0; i < 2; ++i) {
            ::close(held.back());
            held.pop_back();
        }
        mgr->BuildAllVSP();
        if (Rows() != QStringList({"COM1", "COM2"})) return 2;
        // The third port failed without an error code, and still the manager must stop before
        // COM4.
        if (World().tried.count("COM4")) return 3;
        int told = 0;
        for (const QString& m : env.sink->shown) told += m.startsWith("fmt_vspnofiles COM3 ");
        return told == 1 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

// Saving tells the caller and the user when the file cannot be written.
TEST_F(Manager, SavingToAFileThatCannotBeWrittenFails) {
    Add({"COM1"});
    // Both the file and its folder are made read-only, because a file can also be replaced by
    // renaming a new one over it, which needs write permission on the folder only.
    const std::string before = env.FileText();
    ::chmod(QFile::encodeName(env.home.file("ZELK.INI")).constData(), 0444);
    ::chmod(QFile::encodeName(env.home.path()).constData(), 0555);
    // Root may write in spite of the permission bits, so under root the body runs in a child; any
    // other user runs it directly.
    auto unprivileged = [](const std::function<int()>& body) {
        return ::geteuid() != 0 ? body() : zelk::testing::RunInChild(true, body);
    };
    const int rc = unprivileged([this] {
        struct Op {
            const char* what;
            std::function<bool()> save;
        } ops[] = {
            {"SaveVSP", [this] { return mgr->SaveVSP(Info("COM1", "10.0.0.1", 1)); }},
            {"SaveAllVSP", [this] { return mgr->SaveAllVSP(); }},
        };
        // The code tells which check failed: the tens stand for the operation and the units for
        // the check. 10 means SaveVSP reported success, 11 a wrong number of notices, 12 a wrong
        // text; 20 to 22 say the same for SaveAllVSP.
        int code = 10;
        for (const auto& op : ops) {
            env.sink->shown.clear();
            if (op.save()) return code;
            if (env.sink->shown.size() != 1) return code + 1;
            const QString& m = env.sink->shown[0];
            if (!m.startsWith("fmt_savevspfalse " + env.home.file("ZELK.INI") + " ")) return code + 2;
            code += 10;
        }
        return 0;
    });
    ::chmod(QFile::encodeName(env.home.path()).constData(), 0700);
    ::chmod(QFile::encodeName(env.home.file("ZELK.INI")).constData(), 0644);
    // The permissions are back by now, so the file can be read again and the temporary folder
    // removed.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(env.FileText(), before);
}

TEST_F(Manager, FindByEndpoint) {
    TVSPInfo any = Info("COM1", "0.0.0.0", 6021);
    TVSPInfo exact = Info("COM2", "10.0.0.7", 6022);
    TVSPInfo exactSame = Info("COM3", "10.0.0.7", 6021);
    for (TVSPInfo* i : {&any, &exact, &exactSame}) ASSERT_TRUE(mgr->AddVSP(*i, true));
    struct Case {
        const char* text;
        const char* found;  // nullptr: none
    } cases[] = {
        {"10.0.0.7:6021", "COM1"},  // the port on every address comes first
        {"192.168.1.1:6021", "COM1"},
        {"10.0.0.7:6022", "COM2"},
        {"10.0.0.8:6022", nullptr},
        {"10.0.0.7", nullptr},         // no port after ":": the walk stops at COM1
        {"10.0.0.7:0", nullptr},
        {"10.0.0.7:x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TBaseMainTransClass* t = nullptr;
        EXPECT_EQ(mgr->FindVSPByTCPIPName(t, c.text), c.found != nullptr);
        EXPECT_EQ(mgr->TCPIPNameExists(c.text), c.found != nullptr);
        if (c.found) {
            EXPECT_EQ(t, Trans(c.found));
        }
    }
    // Without the wildcard row, the exact text is found.
    ASSERT_TRUE(mgr->DelVSP(any));
    TBaseMainTransClass* t = nullptr;
    EXPECT_TRUE(mgr->FindVSPByTCPIPName(t, "10.0.0.7:6021"));
    EXPECT_EQ(t, Trans("COM3"));
}

TEST_F(Manager, FindByNameIgnoresCase) {
    Add({"COM5", "ttyZELK0"});
    struct Case {
        const char* name;
        const char* row;
    } cases[] = {{"com5", "COM5"}, {"COM5", "COM5"}, {"TTYzelk0", "ttyZELK0"}, {"COM50", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TVSPListItem* item = mgr->FindVSPItem(c.name);
        // Without a row both sides are empty strings, which compare equal. The empty name must
        // find nothing, not the first row.
        EXPECT_EQ(item ? item->Caption() : QString(), c.row ? QString(c.row) : QString());
        EXPECT_EQ(mgr->VSPExists(c.name), c.row != nullptr);
    }
}

TEST_F(Manager, EventsReachTheHandlersWithTheRow) {
    Add({"COM1", "COM2"});
    std::vector<std::pair<TVSPListItem*, int>> seen;
    // All three handlers write to one list, so the order across them is checked too. Serial kinds
    // are stored plus 100 and state updates as 200, to tell them from the TCP/IP kinds.
    mgr->OnIntfTCPIPEvent = [&](QObject*, TVSPListItem* item, TTCPIPEventType t, const TEventData& d, bool& term) {
        seen.push_back({item, t});
        EXPECT_EQ(d.Msg, "refused");
        // The flag set here comes back as the result of FireTCPIP(), which is how a handler asks
        // the worker to end.
        term = true;
    };
    mgr->OnIntfSerialEvent = [&](QObject*, TVSPListItem* item, TSerialEventType t, const TEventData&, bool&) {
        seen.push_back({item, 100 + t});
    };
    TVSPInfo stateSeen;
    mgr->OnIntfVSPStateUpdate = [&](QObject*, TVSPListItem* item, const TVSPInfo& info) {
        seen.push_back({item, 200});
        stateSeen = info;
    };
    EXPECT_TRUE(Trans("COM2")->FireTCPIP(tet_errorConnect, "refused")) << "Terminate goes back to the worker";
    Trans("COM1")->FireSerial(tset_serialnotopen, "x");
    Trans("COM2")->SetState(vs_openserial);
    Trans("COM2")->FireStateUpdate();
    // The test stops here if an event is missing, as the lines below index the list.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(mgr->FindVSPItem("COM2"), int(tet_errorConnect)));
    EXPECT_EQ(seen[1], std::make_pair(mgr->FindVSPItem("COM1"), 100 + int(tset_serialnotopen)));
    EXPECT_EQ(seen[2], std::make_pair(mgr->FindVSPItem("COM2"), 200));
    EXPECT_EQ(stateSeen.State, vs_openserial) << "the record is read afresh";
    EXPECT_EQ(stateSeen.SerialName, "COM2");
}

TEST_F(Manager, StateTextHasOnePartPerFilledRow) {
    Add({"COM1", "COM2"});
    TVSPListModel* list = mgr->ListView();
    // The manager alone adds no sub-items, so the rows have only their captions until the loop
    // below fills them.
    EXPECT_EQ(mgr->CurrVSPStateStr(), "") << "rows without sub-items stop the text";
    for (int i = 0; i < 2; ++i)
        for (const char* s : {"ep", "state", "0", "0", i ? "connected" : "refused", "note"})
            list->AppendSubItem(list->Item(i), s);
    const QString cfg1 = Trans("COM1")->VSPConfigStr(), cfg2 = Trans("COM2")->VSPConfigStr();
    // Each part is the caption, the configuration text and sub-item 4, closed by "\r". For the
    // second row i is 1, so its sub-item 4 is "connected".
    EXPECT_EQ(mgr->CurrVSPStateStr(), "COM1-" + cfg1 + " refused\rCOM2-" + cfg2 + " connected\r");
}

TEST_F(Manager, TrackHooksGoToTheNamedPort) {
    Add({"COM1"});
    auto hook = [](TBaseTransClass*, uint8_t, const QString&, int, const char*) {};
    EXPECT_FALSE(mgr->StartTrackVSP("COM9", hook, hook));
    EXPECT_TRUE(mgr->StartTrackVSP("com1", hook, hook));
    EXPECT_TRUE(Trans("COM1")->tracked);
    // Stopping succeeds for a listed port and returns false for COM9, which has no row.
    EXPECT_TRUE(mgr->StopTrackVSP("COM1"));
    EXPECT_FALSE(Trans("COM1")->tracked);
    EXPECT_FALSE(mgr->StopTrackVSP("COM9"));
}

// A watched port stays watched by its name when its mapping is made anew: changed, put back after
// a failed change, deleted and added again; not under another name, nor once the watcher stops.
TEST_F(Manager, TrackHooksFollowThePortName) {
    Add({"COM1", "COM2", "COM3"});
    auto hook = [](TBaseTransClass*, uint8_t, const QString&, int, const char*) {};
    ASSERT_TRUE(mgr->StartTrackVSP("COM1", hook, hook));
    ASSERT_TRUE(mgr->StartTrackVSP("COM2", hook, hook));
    ASSERT_TRUE(mgr->StartTrackVSP("COM3", hook, hook));

    TVSPInfo moved = Info("COM1", "10.0.0.1", 4001);
    // The change makes a new object for COM1, which has no hooks of its own, so the manager has to
    // set them again.
    ASSERT_TRUE(mgr->UpdateVSP(Trans("COM1")->VSPInfo(), moved, false));
    EXPECT_EQ(Trans("COM1")->TCPIPName(), "10.0.0.1:4001");
    EXPECT_TRUE(Trans("COM1")->tracked);

    World().refuse.insert("COM8");
    TVSPInfo failing = Info("COM8", "10.0.0.8", 4008);
    // COM2 is taken down and put back here, so it too is a new object that must get its hooks
    // again.
    EXPECT_FALSE(mgr->UpdateVSP(Trans("COM2")->VSPInfo(), failing, false));
    ASSERT_NE(Trans("COM2"), nullptr);
    EXPECT_TRUE(Trans("COM2")->tracked);

    TVSPInfo renamed = Info("COM9", "10.0.0.9", 4009);
    ASSERT_TRUE(mgr->UpdateVSP(Trans("COM3")->VSPInfo(), renamed, false));
    // The hooks belong to the name COM3, so the renamed port starts without them.
    EXPECT_FALSE(Trans("COM9")->tracked);

    ASSERT_TRUE(mgr->DelVSP(Info("COM1")));
    TVSPInfo again = Info("COM1", "10.0.0.1", 4001);
    ASSERT_TRUE(mgr->AddVSP(again, false));
    // The name stayed watched while COM1 had no row at all, so the port added later gets the
    // hooks.
    EXPECT_TRUE(Trans("com1")->tracked);

    // The watcher stopped while the port was gone: made again, it is not watched.
    ASSERT_TRUE(mgr->DelVSP(Info("COM2")));
    // The result is false because no such port exists now, yet the call still has to forget the
    // name, or COM2 would be watched again when it is added.
    EXPECT_FALSE(mgr->StopTrackVSP("COM2"));
    TVSPInfo back = Info("COM2", "127.0.0.1", 7002);
    ASSERT_TRUE(mgr->AddVSP(back, false));
    EXPECT_FALSE(Trans("COM2")->tracked);
}

TEST_F(Manager, SelectedRowGivesItsTransferObject) {
    Add({"COM1", "COM2"});
    TBaseMainTransClass* t = nullptr;
    // Without a selected row the call returns false, so t may be used only after a true result.
    EXPECT_FALSE(mgr->GetSelectedVSP(t));
    mgr->ListView()->SetSelected(mgr->FindVSPItem("COM2"));
    ASSERT_TRUE(mgr->GetSelectedVSP(t));
    EXPECT_EQ(t, Trans("COM2"));
    ASSERT_TRUE(mgr->DelVSP(Info("COM2")));
    EXPECT_FALSE(mgr->GetSelectedVSP(t)) << "the selection goes with its row";
}

TEST_F(Manager, ClientObjectsComeFromTheConfiguredClient) {
    std::vector<int> asked;
    mgr->SetTransFactory([&](int intf, QObject* parent) {
        asked.push_back(intf);
        EXPECT_EQ(parent, mgr->ListView()) << "the list owns the objects";
        return MakeFakeTrans(intf, parent);
    });
    for (int intf : {0, 1, 2}) {
        // The setting is read at each add and not once at the start, so a change applies to the
        // next mapping.
        GGlobalSet.TCPIPIntf = intf;
        TVSPInfo i = Info(QString("COM%1").arg(intf + 1), "127.0.0.1", 7001 + intf);
        ASSERT_TRUE(mgr->AddVSP(i, true));
    }
    EXPECT_EQ(asked, std::vector<int>({0, 1, 2}));

    // The return type has to be written out: the lambda only throws, so it would otherwise be
    // deduced as void and not fit the factory.
    mgr->SetTransFactory([](int, QObject*) -> TBaseMasterTransClass* { throw ZelkError("no component"); });
    TVSPInfo i = Info("COM9");
    // The exception of the factory does not leave AddVSP(); it becomes a false result, and the row
    // begun for the port is taken away again.
    EXPECT_FALSE(mgr->AddVSP(i, true));
    EXPECT_EQ(mgr->FindVSPItem("COM9"), nullptr) << "no row is left behind";
}

}  // namespace
