// The UDP-mode manager with real loopback bindings and in-memory ports: which lines get a
// port, what is said about the others, and that the file keeps every line.
#include "mapping/buildlv_udp.h"
#include "mapping/tests/fakes.h"
#include "testing/looppeer.h"
#include "transport/udpserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

using namespace zelk;
using namespace zelk::fake;
using namespace zelk::testpeer;

namespace {

// Binding to port 0 lets the system choose a port. The number is read before the descriptor closes
// on return, so the port is then free for the manager, but not reserved.
int FreeUdpPort() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return BoundPort(fd.get());
}

// The receiving endpoint varies and the sending one is fixed, which gives the four fields of a UDP
// line.
std::string Line(const char* name, const char* recv, int port) {
    return std::string(name) + "=" + recv + ":" + std::to_string(port) + ";127.0.0.1:7101;Active;UDP_BC\n";
}

TEST(UdpManager, TakenEndpointsAndRepeatedNamesGetNoPortAndStayInTheFile) {
    Environment env("[GlobalSet]\nRunMode=UDP_BC\n");
    GRunMode = rm_udpb;
    const int a = FreeUdpPort(), b = FreeUdpPort(), c = FreeUdpPort();
    // Port b appears only in the line that repeats a name, so a binding on b would show that the
    // manager had opened it before noticing the name.
    const std::string vsp = Line("COM1", "127.0.0.1", a) + Line("COM2", "127.0.0.1", a) +   // COM1's endpoint
                            Line("COM1", "127.0.0.1", b) +                                 // COM1's name
                            Line("COM3", "127.0.0.1", c);
    zelk::testing::WriteFile(env.home.file("ZELK.INI"), "[GlobalSet]\nRunMode=UDP_BC\n[VSP]\n" + vsp);
    delete GConfig;
    GConfig = new IniStore(env.home.file("ZELK.INI"));
    {
        // The inner scope ends the manager's life before the file is read for the final check.
        TUDPBuildIntf_LV mgr;
        mgr.SetGConfig_ini(GConfig);
        mgr.SetProgressFactory([] { return nullptr; });
        mgr.BuildAllVSP();
        QStringList rows;
        for (int i = 0; i < mgr.ListView()->Count(); ++i) rows << mgr.ListView()->Item(i)->Caption();
        EXPECT_EQ(rows, QStringList({"COM1", "COM3"}));
        EXPECT_TRUE(mgr.ActiveServer());
        EXPECT_TRUE(mgr.UDPBindingExists("127.0.0.1", a));
        EXPECT_FALSE(mgr.UDPBindingExists("127.0.0.1", b)) << "the repeated name bound nothing";
        // The two refusals are told apart: COM2 fails on its socket, the second COM1 on its name.
        EXPECT_EQ(env.sink->shown.filter("msg_sockusederror").size(), 1);
        EXPECT_EQ(env.sink->shown.filter("fmt_vspline_duplicate").size(), 1);

        // Removing a port frees its endpoint; the others keep theirs.
        TVSPInfo info;
        ResetVSPInfo(info);
        // Only the name is filled in, so the mapping to remove is found by name.
        info.SerialName = "COM3";
        EXPECT_TRUE(mgr.DelVSP(info));
        EXPECT_FALSE(mgr.UDPBindingExists("127.0.0.1", c));
        EXPECT_TRUE(mgr.UDPBindingExists("127.0.0.1", a));
        // COM1 is still bound, so the server counts as active until ReleaseAllVSP.
        EXPECT_TRUE(mgr.ActiveServer());
        mgr.ReleaseAllVSP();
        EXPECT_FALSE(mgr.ActiveServer());
    }
    const std::string text = env.FileText();
    // The COM3 line is not part of the search, because its mapping was deleted above.
    EXPECT_NE(text.find(Line("COM1", "127.0.0.1", a) + Line("COM2", "127.0.0.1", a) + Line("COM1", "127.0.0.1", b)),
              std::string::npos)
        << text;
    GRunMode = rm_master;
}

}  // namespace
