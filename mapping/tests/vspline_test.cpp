// The mapping list format: parsing and formatting lines, saving one mapping, reading the
// section, and the start-up build with its progress.
#include "core/globals.h"
#include "core/inistore.h"
#include "mapping/basebuildintf.h"
#include "testing/testsupport.h"

#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

namespace {

// Fills five fields and leaves the rest, such as the sending endpoint and the note, as TVSPInfo
// constructs them. Tests that need those set them afterwards.
TVSPInfo Rec(const QString& name, const QString& addr, int port, TRunMode mode, bool active) {
    TVSPInfo i;
    i.SerialName = name;
    i.IPAddr = addr;
    i.Port = port;
    i.MapMode = mode;
    i.BootActive = active;
    return i;
}

// A manager over a temporary settings file.
class VSPLine : public ::testing::Test {
protected:
    void SetUp() override {
        // The sync port is present from the start, because parsing a line adds a missing one to
        // the file, as a later test shows.
        WriteFile(dir.file("ZELK.INI"), "[GlobalSet]\nSyn_CmdPort=6200\n");
        store = std::make_unique<IniStore>(dir.file("ZELK.INI"));
        mgr.SetGConfig_ini(store.get());
    }
    // The new store is read before the assignment destroys the old one. The manager holds the old
    // pointer until SetGConfig_ini, so the two statements belong together.
    void Reload(const std::string& text) {
        WriteFile(dir.file("ZELK.INI"), text);
        store = std::make_unique<IniStore>(dir.file("ZELK.INI"));
        mgr.SetGConfig_ini(store.get());
    }

    // The order of these members matters on destruction: the manager goes first, then the store it
    // points to, then the directory with the file.
    TempDir dir;
    std::unique_ptr<IniStore> store;
    TBaseBuildIntfClass mgr;
};

// Without a language file a reason reads as its message key and arguments.
TEST_F(VSPLine, ParseAcceptsAndRefusesByRunModeAndSaysWhy) {
    // The manager's mode decides the number of fields, three or four, while the last field names
    // the mode of the line itself. In a field count reason the first number is what was found, the
    // second what is needed: "3 4" means three fields where the UDP manager wants four.
    struct Case {
        const char* line;
        TRunMode manager;
        const char* why;  // nullptr: the line parses
    } cases[] = {
        {"COM5=192.168.192.100:6020;Active;Client", rm_master, nullptr},
        {"COM5=192.168.192.100:6020;Active;Client", rm_slave, nullptr},  // parses, built by no one
        {"COM5=192.168.192.100:6020;Active;Client", rm_udpb, "fmt_vspline_fieldcount 3 4"},
        {"COM5=192.168.192.100:6020;Active;Client", rm_none, "msg_vspline_norunmode"},
        {"COM8=192.168.1.10:7102;255.255.255.255:7101;Active;UDP_BC", rm_udpb, nullptr},
        {"COM8=192.168.1.10:7102;255.255.255.255:7101;Active;UDP_BC", rm_master, "fmt_vspline_fieldcount 4 3"},
        {"COM8=192.168.1.10:7102;255.255.255.255:7101;Active;UDP_BC", rm_slave, "fmt_vspline_fieldcount 4 3"},
        {"COM5=scale.local:6020;Active;Client", rm_master, nullptr},      // host names in client mode
        {"COM5=scale.local:6020;Active;Server", rm_slave, "fmt_vspline_endpoint scale.local:6020"},
        {"COM5=host:6020;Active;client", rm_master, "fmt_vspline_mode client"},  // case matters
        {"COM5=host:0;Active;Client", rm_master, "fmt_vspline_endpoint host:0"},
        {"COM5=host:65536;Active;Client", rm_master, nullptr},            // the bound is 999999
        {"COM5=host:999999;Active;Client", rm_master, nullptr},
        {"COM5=host:1000000;Active;Client", rm_master, "fmt_vspline_endpoint host:1000000"},
        {"COM5=host:;Active;Client", rm_master, "fmt_vspline_endpoint host:"},
        {"COM5=:6020;Active;Client", rm_master, "fmt_vspline_endpoint :6020"},
        {"COM5=a;;b;Client", rm_master, "fmt_vspline_endpoint a"},        // three fields, "a" has no port
        {"COM5=host:6020;Active;Client;extra", rm_master, "fmt_vspline_fieldcount 4 3"},
        {"COM5=", rm_master, "msg_vspline_novalue"},
        {"COM5 host:6020;Active;Client", rm_master, "msg_vspline_noequals"},
        {"=host:6020;Active;Client", rm_master, "msg_vspline_noname"},
        {"COM7=0.0.0.0:6021;Active;Server", rm_slave, nullptr},
        {"COM7=255.255.255.255:6021;Active;Server", rm_slave, nullptr},
        {"COM7=10.1.1.255:6021;Active;Server", rm_slave, nullptr},
        {"COM7=0.1.2.3:6021;Active;Server", rm_slave, "fmt_vspline_endpoint 0.1.2.3:6021"},  // first part 0
        {"COM7=1.2.3:6021;Active;Server", rm_slave, "fmt_vspline_endpoint 1.2.3:6021"},      // three parts
        {"COM7=1.2.3.256:6021;Active;Server", rm_slave, "fmt_vspline_endpoint 1.2.3.256:6021"},
        {"COM7=0.0.0.0:6021;255.255.255.255:7101;Active;UDP_BC", rm_udpb, "fmt_vspline_endpoint 0.0.0.0:6021"},
        {"COM7=10.0.0.1:6021;0.0.0.0:7101;Active;UDP_BC", rm_udpb, "fmt_vspline_endpoint 0.0.0.0:7101"},
        {"COM7=10.0.0.1:6021;10.0.0.255:0;Active;UDP_BC", rm_udpb, "fmt_vspline_endpoint 10.0.0.255:0"},
        // Lines a save could not write back the same way.
        {"COM5\x01junk=h:6020;Active;Client", rm_master, "msg_vspline_ctrlname"},  // the name is all before "="
        {"COM5= ;\"a:b\":6020;Active;Client", rm_master, "fmt_vspline_endpoint \"a:b\":6020"},      // a quoted host with ":"
        {"COM5= ;\"a;b\":6020;Active;Client", rm_master, "fmt_vspline_endpoint \"a;b\":6020"},
        {"COM5= ;\"a'b\":6020;Active;Client", rm_master, "fmt_vspline_endpoint \"a'b\":6020"},
        {"COM5= ;\"a\"\"b\":6020;Active;Client", rm_master, "fmt_vspline_endpoint \"a\"\"b\":6020"},
        {"COM5= ;\"h\":6020;Active;Client", rm_master, nullptr},         // quotes alone are fine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / manager mode " + std::to_string(c.manager));
        mgr.Runmode = c.manager;
        TVSPInfo info;
        // A marker that a refused line must not overwrite: parsing may change the caller's record
        // only when the whole line is good.
        info.SerialName = "untouched";
        QString why;
        EXPECT_EQ(mgr.ParseVSPLine(c.line, info, &why), c.why == nullptr);
        // The reason is compared in full, and must stay empty for a line that parses.
        EXPECT_EQ(why, c.why ? QString(c.why) : QString());
        if (c.why) {
            EXPECT_EQ(info.SerialName, "untouched") << "a refused line leaves the record alone";
        }
    }
}

TEST_F(VSPLine, ParseFillsTheRecord) {
    // The note and the master port are not part of a mapping line. Both come from other sections
    // of the same file and are looked up by the port's name.
    Reload("[GlobalSet]\nSyn_CmdPort=6200\n[VSPNOTE]\nCOM5=store 2, weighing scale\n[MASTERCOM]\nMASTERCOM=COM5\n");
    struct Want {
        const char* name;
        const char* addr;
        int port;
        const char* sendAddr;
        int sendPort;
        TRunMode mode;
        bool active, master;
        const char* note;
    };
    struct Case {
        const char* line;
        TRunMode manager;
        Want want;
    } cases[] = {
        {"COM5=192.168.192.100:6020;Active;Client", rm_master,
         {"COM5", "192.168.192.100", 6020, "255.255.255.255", 7101, rm_master, true, true, "store 2, weighing scale"}},
        // Notes are found ignoring case, the master port's name is not.
        {"com5=  10.0.0.7 : 80 ; active;Server", rm_slave,
         {"com5", "10.0.0.7", 80, "255.255.255.255", 7101, rm_slave, false, false, "store 2, weighing scale"}},
        {"COM8=192.168.1.10:7102;255.255.255.255:7101;InActive;UDP_BC", rm_udpb,
         {"COM8", "192.168.1.10", 7102, "255.255.255.255", 7101, rm_udpb, false, false, ""}},
        {"\"COM 9\"=10.0.0.1:1;Active;UDP_BC", rm_master,
         {"COM 9", "10.0.0.1", 1, "255.255.255.255", 7101, rm_udpb, true, false, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mgr.Runmode = c.manager;
        TVSPInfo info;
        // The caller may pass a used record, so a successful parse has to reset fields that the
        // line says nothing about.
        info.Created = true;  // stale live state is cleared
        ASSERT_TRUE(mgr.ParseVSPLine(c.line, info));
        EXPECT_EQ(info.SerialName, c.want.name);
        EXPECT_EQ(info.IPAddr, c.want.addr);
        EXPECT_EQ(info.Port, c.want.port);
        EXPECT_EQ(info.SendAddr, c.want.sendAddr);
        EXPECT_EQ(info.SendPort, c.want.sendPort);
        EXPECT_EQ(info.SynCmdPort, 6200);
        // The mode comes from the line, not from the manager: the last case has a client manager
        // and still yields a UDP_BC record.
        EXPECT_EQ(info.MapMode, c.want.mode);
        // Only the exact text "Active" sets the flag. The second case has " active", which loses
        // its blank but differs in case, so the record is inactive. The line is not refused for
        // it, unlike one with a wrong mode text.
        EXPECT_EQ(info.BootActive, c.want.active);
        EXPECT_EQ(info.IsMasterCom, c.want.master);
        EXPECT_EQ(info.Note, c.want.note);
        // A parsed record has no row yet, which -1 stands for.
        EXPECT_EQ(info.ListIndex, -1);
        EXPECT_FALSE(info.Created);
    }
}

TEST_F(VSPLine, ParseWritesTheMissingSyncPortOnly) {
    // No sync port here, so the parse must fall back to 6100 and write that value to the file.
    Reload("[GlobalSet]\nRunMode=Client\n");
    mgr.Runmode = rm_master;
    TVSPInfo info;
    ASSERT_TRUE(mgr.ParseVSPLine("COM5=h:1;Active;Client", info));
    EXPECT_EQ(info.SynCmdPort, 6100);
    // Read from disk rather than through the store, so the test sees what was really written,
    // including sections that a mere lookup must not create.
    const std::string text = ReadFile(dir.file("ZELK.INI"));
    EXPECT_NE(text.find("Syn_CmdPort=6100"), std::string::npos);
    EXPECT_EQ(text.find("MASTERCOM"), std::string::npos) << "the master section is only read";
    EXPECT_EQ(text.find("VSPNOTE"), std::string::npos);
}

// The manager's mode chooses the layout and the record's mode gives the last word. A client record
// under a UDP manager is therefore written with its sending endpoint but ends in "Client", and a
// UDP record under a client manager loses its sending endpoint.
TEST_F(VSPLine, FormatFollowsManagerLayoutAndRecordMode) {
    TVSPInfo client = Rec("COM5", "192.168.192.100", 6020, rm_master, true);
    client.SendAddr = "255.255.255.255";
    client.SendPort = 7101;
    TVSPInfo udp = Rec("COM8", "192.168.1.10", 7102, rm_udpb, false);
    udp.SendAddr = "10.0.0.255";
    udp.SendPort = 7101;
    // Copied once the client record is complete, so each copy lacks exactly one thing and a
    // refusal can only be due to that.
    TVSPInfo noName = client, noAddr = client, noMode = client;
    noName.SerialName.clear();
    noAddr.IPAddr.clear();
    noMode.MapMode = rm_none;
    struct Case {
        const TVSPInfo* info;
        TRunMode manager;
        bool withName;
        const char* want;  // nullptr: refused
    } cases[] = {
        {&client, rm_master, true, "COM5=192.168.192.100:6020;Active;Client"},
        {&client, rm_master, false, "192.168.192.100:6020;Active;Client"},
        {&client, rm_slave, true, "COM5=192.168.192.100:6020;Active;Client"},
        {&client, rm_udpb, true, "COM5=192.168.192.100:6020;255.255.255.255:7101;Active;Client"},
        {&udp, rm_udpb, true, "COM8=192.168.1.10:7102;10.0.0.255:7101;InActive;UDP_BC"},
        {&udp, rm_udpb, false, "192.168.1.10:7102;10.0.0.255:7101;InActive;UDP_BC"},
        {&udp, rm_master, false, "192.168.1.10:7102;InActive;UDP_BC"},
        {&client, rm_none, true, nullptr},
        {&noName, rm_master, true, nullptr},
        {&noAddr, rm_master, true, nullptr},
        {&noMode, rm_master, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want ? c.want : "refused");
        mgr.Runmode = c.manager;
        // The output is assigned only on success, so the marker has to survive a refusal.
        QString line = "untouched";
        EXPECT_EQ(mgr.FormatVSPLine(*c.info, line, c.withName), c.want != nullptr);
        EXPECT_EQ(line, c.want ? QString(c.want) : QString("untouched"));
    }
}

TEST_F(VSPLine, FormattedLinesParseBack) {
    // Each pair is the manager's run mode as text and a line already in the form a save writes.
    // Other accepted spellings, such as extra blanks, would not come back identical.
    const char* lines[][2] = {
        {"Client", "COM5=192.168.192.100:6020;Active;Client"},
        {"Client", "COM6=scale.local:65536;InActive;Client"},
        {"Client", "COM9=%1host%2:6020;Active;Client"},   // "%1" in a host is text, not a placeholder
        {"Server", "COM7=0.0.0.0:6021;Active;Server"},
        {"UDP_BC", "COM8=192.168.1.10:7102;255.255.255.255:7101;Active;UDP_BC"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l[1]);
        // Writes straight into the manager, so parsing and formatting below both use this mode.
        ASSERT_TRUE(TextToRunMode(l[0], mgr.Runmode));
        TVSPInfo info;
        ASSERT_TRUE(mgr.ParseVSPLine(l[1], info));
        QString again;
        ASSERT_TRUE(mgr.FormatVSPLine(info, again, true));
        // Equality with the input proves that nothing was lost on the way through the record. For
        // COM9 it also shows that "%1" and "%2" were not replaced by other fields.
        EXPECT_EQ(again, l[1]);
    }
}

TEST_F(VSPLine, SaveWritesLineAndNoteAndRefusesIncompleteRecords) {
    // COM5 has an old line and an old note, so the save has to replace the one and delete the
    // other. COM9 has only a note, which the save must not touch.
    Reload("[GlobalSet]\nSyn_CmdPort=6200\n[VSP]\nCOM5=1.1.1.1:1;InActive;Client\n[VSPNOTE]\nCOM5=old note\nCOM9=kept\n");
    mgr.Runmode = rm_master;
    TVSPInfo info = Rec("COM5", "10.0.0.1", 6020, rm_master, true);
    ASSERT_TRUE(mgr.SaveVSP(info));
    // A second store read from the file shows that SaveVSP wrote to disk and did not just change
    // the manager's store in memory.
    IniStore onDisk(dir.file("ZELK.INI"));
    QString v;
    ASSERT_TRUE(onDisk.ReadString("VSP", "COM5", v));
    EXPECT_EQ(v, "10.0.0.1:6020;Active;Client");
    EXPECT_FALSE(onDisk.ReadString("VSPNOTE", "COM5", v)) << "an empty note leaves no key";
    EXPECT_TRUE(onDisk.ReadString("VSPNOTE", "COM9", v)) << "other notes stay";

    info.Note = "line 2, scale";
    ASSERT_TRUE(mgr.SaveVSP(info));
    // A new store again, because onDisk was read before this save.
    ASSERT_TRUE(IniStore(dir.file("ZELK.INI")).ReadString("VSPNOTE", "COM5", v));
    EXPECT_EQ(v, "line 2, scale");

    // Taken after the last good save. The refused record still has a name and a note, so comparing
    // the whole file shows that neither section was written.
    const std::string before = ReadFile(dir.file("ZELK.INI"));
    TVSPInfo bad = info;
    bad.IPAddr.clear();
    EXPECT_FALSE(mgr.SaveVSP(bad));
    EXPECT_EQ(ReadFile(dir.file("ZELK.INI")), before);
}

TEST_F(VSPLine, ReadListKeepsEveryLineInOrder) {
    Reload("[GlobalSet]\nSyn_CmdPort=6200\n[VSP]\nCOM1=h:1;Active;Client\nbad line=x\nCOM2=1.2.3.4:2;Active;Server\n"
           "; a comment is no line of the list\nCOM3=h:0;Active;Client\n  COM4 = h:4;Active;Client\n"
           "COM5 h:5;Active;Client\n=h:6;Active;Client\n");
    mgr.Runmode = rm_master;
    TVSPList list;
    // The result counts the lines that parsed, COM1, COM2 and COM4, while the list itself holds
    // all seven.
    EXPECT_EQ(mgr.ReadVSPList(list), 3);
    struct Want {
        const char* line;
        const char* raw;
        int sectionLine;
        bool parsed;
    } want[] = {
        {"COM1=h:1;Active;Client", "COM1=h:1;Active;Client", 1, true},
        {"bad line=x", "bad line=x", 2, false},
        {"COM2=1.2.3.4:2;Active;Server", "COM2=1.2.3.4:2;Active;Server", 3, true},
        {"COM3=h:0;Active;Client", "COM3=h:0;Active;Client", 5, false},
        {"COM4=h:4;Active;Client", "  COM4 = h:4;Active;Client", 6, true},
        {"COM5 h:5;Active;Client", "COM5 h:5;Active;Client", 7, false},  // no "=": still a line of the list
        {"=h:6;Active;Client", "=h:6;Active;Client", 8, false},
    };
    // Has to be an ASSERT, because the loop below indexes want with the list's size.
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].Line, want[i].line);
        EXPECT_EQ(list[i].Raw, want[i].raw);
        EXPECT_EQ(list[i].SectionLine, want[i].sectionLine);
        EXPECT_EQ(list[i].Info != nullptr, want[i].parsed);
        // An entry has either a record or a reason, never both and never neither.
        EXPECT_EQ(list[i].Why.isEmpty(), want[i].parsed);
    }
    // Reading does not filter by mode: a Server line parses under a client manager, and it is the
    // build that leaves it out.
    EXPECT_EQ(list[2].Info->VSPInfo.MapMode, rm_slave);
    // Frees the records and sets the pointers to null but keeps the entries, so the texts can
    // still be used afterwards.
    mgr.FreeVSPList(list);
    EXPECT_EQ(list.size(), std::size(want));
    for (const auto& e : list) EXPECT_EQ(e.Info, nullptr);

    mgr.VSPSec = "NoSuchSection";
    // The list still has seven entries at this point, so the empty result also shows that reading
    // clears what was there.
    EXPECT_EQ(mgr.ReadVSPList(list), 0);
    EXPECT_TRUE(list.empty());
}

// Records what BuildAllVSP asks of the mode manager.
class RecordingManager : public TBaseBuildIntfClass {
public:
    bool AddVSP(TVSPInfo& Info, bool RestartServer) override {
        // Recorded before the throw below, so a failing port still shows up among those the build
        // tried.
        added.push_back(Info.SerialName);
        restart.push_back(RestartServer);
        // A plain standard exception, not the program's own type. The build has to survive this
        // one as well and go on with COM5.
        if (Info.SerialName == "COM4") throw std::runtime_error("this port fails");
        return true;
    }
    QStringList added;
    std::vector<bool> restart;
};

// The build owns and destroys the progress object, so the results are kept in a Log that belongs
// to the test and outlives it.
struct RecordingProgress : TBuildProgress {
    struct Log {
        // Stays at -1 if the total is never announced, which a total of 0 could not show.
        int all = -1;
        QStringList names;
        int made = 0;
    };
    explicit RecordingProgress(Log& l) : log(l) { ++log.made; }
    void SetAllDevNum(int count) override { log.all = count; }
    void ShowCreateProgress(const QString& name) override { log.names << name; }
    Log& log;
};

TEST_F(VSPLine, BuildAllBuildsValidLinesOfItsModeAndLeavesTheFile) {
    Reload("[GlobalSet]\nSyn_CmdPort=6200\n[VSP]\n"
           "COM1=127.0.0.1:7001;Active;Client\n"
           "COM2=127.0.0.1:7002;Active;Client\n"
           "COM3=127.0.0.1:0;Active;Client\n"          // invalid: port 0
           "COM4=127.0.0.1:7004;Active;Client\n"       // AddVSP fails: the loop goes on
           "COM5=127.0.0.1:7005;InActive;Client\n"
           "COM6=10.0.0.1:7006;Active;Server\n"        // other mode: counted, not built
           "COM7=127.0.0.1:7007;Active;Client\n"
           "COM8=127.0.0.1:7008;Active;client\n"       // invalid: mode text
           "COM9=127.0.0.1:7009;Active;Client\n"
           "COM10=127.0.0.1:7010;Active;Client\n");
    const std::string before = ReadFile(dir.file("ZELK.INI"));
    RecordingManager rm;
    rm.SetGConfig_ini(store.get());
    rm.Runmode = rm_master;
    RecordingProgress::Log log;
    rm.SetProgressFactory([&] { return std::make_unique<RecordingProgress>(log); });
    QStringList skipped;
    rm.OnSkipLine = [&](const QString& line, int sectionLine, const QString& why) {
        // The line and the reason go into one arg call, which fills both places in a single pass.
        // In separate calls, a "%3" inside the line would be taken for a placeholder.
        skipped << QString("%1 %2 (%3)").arg(sectionLine).arg(line, why);
    };

    rm.BuildAllVSP();
    EXPECT_EQ(log.made, 1);
    // The total counts all ten lines of the section, also those that are not built.
    EXPECT_EQ(log.all, 10);
    // Lines that parse are shown, including COM6 of the other mode. COM3 and COM8 do not parse and
    // are missing, hence eight names out of ten.
    EXPECT_EQ(log.names, QStringList({"COM1", "COM2", "COM4", "COM5", "COM6", "COM7", "COM9", "COM10"}))
        << "the progress ends at 8/10";
    // Those eight without COM6. COM4 is here although its AddVSP threw, and the names after it
    // prove that the loop went on.
    EXPECT_EQ(rm.added, QStringList({"COM1", "COM2", "COM4", "COM5", "COM7", "COM9", "COM10"}));
    // In client mode each of the seven calls passes true; the server and UDP managers pass false,
    // as tested further down.
    EXPECT_EQ(rm.restart, std::vector<bool>(7, true));
    // Only lines that never reach AddVSP are reported here, so the failure of COM4 is not among
    // them.
    EXPECT_EQ(skipped, QStringList({"3 COM3=127.0.0.1:0;Active;Client (fmt_vspline_endpoint 127.0.0.1:0)",
                                    "6 COM6=10.0.0.1:7006;Active;Server (fmt_vspline_othermode Server Client)",
                                    "8 COM8=127.0.0.1:7008;Active;client (fmt_vspline_mode client)"}));
    EXPECT_EQ(ReadFile(dir.file("ZELK.INI")), before) << "building never rewrites the list";
}

TEST_F(VSPLine, BuildAllWithoutValidLinesShowsNoProgress) {
    // No section at all, an empty section, and a section with two bad lines. "COM2=;;" has the
    // three fields a client line needs, but its first one is empty and gives no endpoint.
    struct Case {
        const char* section;
        int skipped;
    } cases[] = {{"", 0}, {"[VSP]\n", 0}, {"[VSP]\nCOM1=h:0;Active;Client\nCOM2=;;\n", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        Reload(std::string("[GlobalSet]\nSyn_CmdPort=6200\n") + c.section);
        // A new manager and a new log for each case, so nothing recorded in one case can count in
        // the next.
        RecordingManager rm;
        rm.SetGConfig_ini(store.get());
        rm.Runmode = rm_master;
        RecordingProgress::Log log;
        rm.SetProgressFactory([&] { return std::make_unique<RecordingProgress>(log); });
        int skipped = 0;
        rm.OnSkipLine = [&](const QString&, int, const QString&) { ++skipped; };
        rm.BuildAllVSP();
        // The factory was not even called: a progress display is made only when there is a valid
        // line to build.
        EXPECT_EQ(log.made, 0);
        EXPECT_TRUE(rm.added.isEmpty());
        EXPECT_EQ(skipped, c.skipped);
    }
}

TEST_F(VSPLine, BuildAllInServerAndUdpModeDefersTheServerStart) {
    // One line for each mode. The server manager builds COM1 and finds one field too many in COM2;
    // the UDP manager builds COM2 and finds one too few in COM1.
    Reload("[GlobalSet]\nSyn_CmdPort=6200\n[VSP]\nCOM1=0.0.0.0:7001;Active;Server\n"
           "COM2=10.0.0.1:7002;10.0.0.255:7003;Active;UDP_BC\n");
    for (TRunMode mode : {rm_slave, rm_udpb}) {
        RecordingManager rm;
        rm.SetGConfig_ini(store.get());
        rm.Runmode = mode;
        // The factory may return null, and the build then has to run without a display.
        rm.SetProgressFactory([] { return nullptr; });
        // With no handler set, the line that does not fit is skipped silently and the other one is
        // still built.
        rm.OnSkipLine = nullptr;
        rm.BuildAllVSP();
        ASSERT_EQ(rm.added.size(), 1);
        // One call, with false: adding a port during the build must not ask for a server restart.
        EXPECT_EQ(rm.restart, std::vector<bool>{false});
    }
}

TEST_F(VSPLine, StderrProgressCountsLines) {
    ::testing::internal::CaptureStderr();
    // Constructed after the capture begins, so whatever it prints from then on is caught.
    TStderrBuildProgress p;
    p.SetAllDevNum(10);
    // Each call moves the count on by one before printing, so with a total of 10 the first line
    // reads 1/10 and the second 2/10.
    p.ShowCreateProgress("COM1");
    p.ShowCreateProgress("COM2");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("1/10 COM1"), std::string::npos) << err;
    EXPECT_NE(err.find("2/10 COM2"), std::string::npos) << err;
}

}  // namespace
