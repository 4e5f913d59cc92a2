// The server-mode manager with real listeners on loopback and in-memory ports: what gets a
// row, what stays in the file, and what removal does to connected clients.
#include "mapping/buildlv_slave.h"
#include "mapping/tests/fakes.h"
#include "testing/looppeer.h"
#include "transport/slavetrans.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::fake;
using namespace zelk::testpeer;
using zelk::testing::WaitUntil;

namespace {

std::string Line(const char* name, const char* addr, int port, const char* state = "Active") {
    return std::string(name) + "=" + addr + ":" + std::to_string(port) + ";" + state + ";Server\n";
}

class SlaveManager : public ::testing::Test {
protected:
    explicit SlaveManager() : env("[GlobalSet]\nRunMode=Server\n") {
        // The run mode is a global, so it is set before the manager is constructed and put back by
        // the destructor. Otherwise a later test in the same process would start in server mode.
        GRunMode = rm_slave;
        mgr = std::make_unique<TSlaveBuildIntf_LV_Seps>();
        mgr->SetGConfig_ini(GConfig);
        mgr->SetProgressFactory([] { return nullptr; });
    }
    ~SlaveManager() override {
        // The manager goes first, while the run mode is still rm_slave and env still exists.
        mgr.reset();
        GRunMode = rm_master;
    }
    // Replaces the whole settings file and reads it into a new store. The manager still points at
    // the deleted store until the last statement, so nothing may use it in between.
    void Load(const std::string& vsp) {
        zelk::testing::WriteFile(env.home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Server\n[VSP]\n" + vsp);
        delete GConfig;
        GConfig = new IniStore(env.home.file("ZELK.INI"));
        mgr->SetGConfig_ini(GConfig);
    }
    QStringList Rows() const {
        QStringList out;
        for (int i = 0; i < mgr->ListView()->Count(); ++i) out << mgr->ListView()->Item(i)->Caption();
        return out;
    }
    // Gives null when no row has that name. The cast is unchecked: it relies on the row's Data
    // being a TSlaveTransClass_Seps.
    TSlaveTransClass_Seps* Trans(const QString& name) const {
        TVSPListItem* item = mgr->FindVSPItem(name);
        return item ? static_cast<TSlaveTransClass_Seps*>(item->Data()) : nullptr;
    }
    // The temporary descriptor lives only until the end of the expression, so a successful probe
    // is a client that connects and leaves at once.
    static bool Accepts(int port) { return ConnectLoopback(port).get() >= 0; }
    // A server-mode mapping `name` listening on 127.0.0.1:port.
    static TVSPInfo ListenOn(const char* name, int port) {
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = name;
        info.IPAddr = "127.0.0.1";
        info.Port = port;
        info.MapMode = rm_slave;
        info.BootActive = true;
        return info;
    }

    // Declared before mgr, so it is destroyed after it.
    Environment env;
    std::unique_ptr<TSlaveBuildIntf_LV_Seps> mgr;
};

TEST_F(SlaveManager, LinesWhoseListenerCannotStartGetNoRowButStayInTheFile) {
    const int free1 = UnusedPort(), free2 = UnusedPort();
    int taken = 0;
    // Kept in a variable for the whole test, because the endpoint is taken only as long as this
    // descriptor lives. The call also fills in the port number.
    Fd other = BindLoopback(taken, 4);   // another program listens there
    // Order matters: COM2 fails only because COM1 is built before it. COM4 asks for all addresses,
    // which collides with the loopback listener on the same port.
    const std::string vsp = Line("COM1", "127.0.0.1", free1) +
                            Line("COM2", "127.0.0.1", free1) +            // the endpoint of COM1
                            Line("COM3", "127.0.0.1", free2, "InActive") + // listens all the same
                            Line("COM4", "0.0.0.0", taken);
    Load(vsp);
    env.sink->answer = true;   // "Yes" makes a failed add count as done: its line must still stay
    mgr->BuildAllVSP();
    EXPECT_EQ(Rows(), QStringList({"COM1", "COM3"}));
    EXPECT_TRUE(Accepts(free1));
    EXPECT_TRUE(Accepts(free2)) << "an InActive line still listens";
    ASSERT_NE(Trans("COM3"), nullptr);
    // The probe above was itself a client of COM3, and the server notices its departure a little
    // later, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return Trans("COM3")->Server().ClientCount() == 0; }));

    // Each line without a row says why, and the answer to the question changes nothing.
    QStringList notices;
    // The sink also collects other messages, so only the skip notices are picked out. They come in
    // file order: COM2 first, then COM4.
    for (const QString& m : env.sink->shown)
        if (m.startsWith("fmt_vsplineskipped ")) notices << m;
    ASSERT_EQ(notices.size(), 2) << notices.join("\n").toStdString();
    EXPECT_TRUE(notices[0].contains("fmt_listenfalse 127.0.0.1:" + QString::number(free1))) << notices[0].toStdString();
    EXPECT_TRUE(notices[1].contains("fmt_listenfalse 0.0.0.0:" + QString::number(taken))) << notices[1].toStdString();
    EXPECT_EQ(env.sink->asked.size(), 2);

    mgr->ReleaseAllVSP();
    const std::string text = env.FileText();
    // Searching for the four lines as one block also proves that their order is unchanged and that
    // nothing was inserted between them.
    EXPECT_NE(text.find(vsp), std::string::npos) << "every line, in its place:\n" << text;
    EXPECT_FALSE(Accepts(free1));
}

// A user's new or changed mapping whose listener cannot start fails with the reason, whatever a
// Yes/No answer would be; a failed change puts the old mapping back, still listening.
TEST_F(SlaveManager, AUsersAddOnATakenEndpointFailsAndAChangeKeepsTheOldMapping) {
    const int port1 = UnusedPort();
    int taken = 0;
    Fd other = BindLoopback(taken, 4);
    env.sink->answer = true;
    TVSPInfo info = ListenOn("COM1", port1);
    ASSERT_TRUE(mgr->AddVSP(info, false));

    TVSPInfo busy = info;
    busy.SerialName = "COM2";
    busy.Port = taken;
    // The record was copied after AddVSP had the chance to write to it, so the index is put back
    // to -1, the value of a record without a row.
    busy.ListIndex = -1;
    EXPECT_FALSE(mgr->AddVSP(busy, false));
    EXPECT_EQ(Rows(), QStringList({"COM1"}));
    // Unlike the start-up build, a user's add asks nothing: it reports the reason and returns
    // false.
    EXPECT_TRUE(env.sink->asked.isEmpty());
    ASSERT_FALSE(env.sink->shown.isEmpty());
    EXPECT_TRUE(env.sink->shown.last().contains(QString::number(taken))) << env.sink->shown.last().toStdString();

    TVSPInfo changed = info;
    changed.Port = taken;
    EXPECT_FALSE(mgr->UpdateVSP(info, changed, false));
    EXPECT_EQ(Rows(), QStringList({"COM1"}));
    EXPECT_TRUE(Accepts(port1)) << "the old mapping listens again";
    // Saving writes what the manager now holds, so finding port1 in the file shows that the failed
    // change left no trace in the mapping either.
    mgr->SaveAllVSP();
    EXPECT_NE(env.FileText().find(Line("COM1", "127.0.0.1", port1)), std::string::npos) << env.FileText();
}

TEST_F(SlaveManager, ALaterLineWithABuiltNameIsKeptAsADuplicateAndTheFirstPortStays) {
    const int port1 = UnusedPort(), port2 = UnusedPort();
    // The repeated name comes with a free port, with an address reserved for documentation, and
    // with the very endpoint of the first line. Each time it must count as one duplicate, whether
    // or not it could have listened.
    for (const std::string& second : {Line("COM1", "127.0.0.1", port2), Line("COM1", "192.0.2.1", port2),
                                      Line("COM1", "127.0.0.1", port1)}) {
        SCOPED_TRACE(second);
        // Nothing checked that port2 + 1 is free, so the test makes no claim about a row for COM2.
        const std::string vsp = Line("COM1", "127.0.0.1", port1) + second + Line("COM2", "127.0.0.1", port2 + 1);
        Load(vsp);
        mgr->BuildAllVSP();
        EXPECT_EQ(Rows().first(), "COM1");
        EXPECT_TRUE(Accepts(port1)) << "the first line's port keeps listening";
        QStringList duplicates;
        for (const QString& m : env.sink->shown)
            if (m.contains("fmt_vspline_duplicate")) duplicates << m;
        EXPECT_EQ(duplicates.size(), 1);
        mgr->ReleaseAllVSP();
        const std::string text = env.FileText();
        EXPECT_NE(text.find(vsp), std::string::npos) << "the file keeps both lines in place:\n" << text;
        // The sink outlives the loop pass, so old notices would be counted again. The new manager
        // gets its store from the next Load.
        env.sink->shown.clear();
        mgr = std::make_unique<TSlaveBuildIntf_LV_Seps>();
        mgr->SetProgressFactory([] { return nullptr; });
    }
}

TEST_F(SlaveManager, RemovalClosesTheListenerAndDisconnectsClientsAddReplacesByName) {
    const int port1 = UnusedPort(), port2 = UnusedPort();
    TVSPInfo info = ListenOn("COM1", port1);
    ASSERT_TRUE(mgr->AddVSP(info, false));
    Fd client = ConnectLoopback(port1);
    // The server counts a client some time after the connect succeeds. Without the wait, the port
    // could be replaced before the client is known.
    ASSERT_TRUE(WaitUntil([&] { return Trans("COM1")->Server().ClientCount() == 1; }));

    // The same name again on another port: the old port goes first, without a question.
    TVSPInfo moved = info;
    moved.Port = port2;
    moved.ListIndex = -1;
    ASSERT_TRUE(mgr->AddVSP(moved, false));
    EXPECT_TRUE(env.sink->asked.isEmpty());
    EXPECT_EQ(Rows(), QStringList({"COM1"}));
    EXPECT_TRUE(SeesEndOfStream(client.get())) << "the removed port's client is disconnected";
    EXPECT_FALSE(Accepts(port1));
    EXPECT_TRUE(Accepts(port2));

    // A port held open is not removed, and keeps its listener.
    Port("COM1")->open = true;
    // The refusal has to come before anything is torn down, which is why the listener is probed
    // again right after the exception.
    EXPECT_THROW(mgr->DelVSP(moved), ZelkError);
    EXPECT_TRUE(Accepts(port2));
    Port("COM1")->open = false;
    EXPECT_TRUE(mgr->DelVSP(moved));
    EXPECT_FALSE(Accepts(port2));
}

}  // namespace
