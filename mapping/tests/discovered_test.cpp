// The lines of a discovered device become mappings of the client-mode manager.
#include "mapping/buildlv_master.h"
#include "mapping/discoveredmappings.h"
#include "mapping/tests/fakes.h"

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::fake;

namespace {

// A client-mode manager on fake transports whose settings text holds one mapping, COM2. Each test
// starts with that row built.
class Discovered : public ::testing::Test {
protected:
    Discovered() : env("[GlobalSet]\nRunMode=Client\n[VSP]\nCOM2=127.0.0.1:5000;Active;Client\n") {
        mgr = std::make_unique<TMasterBuildIntf_LV>();
        // Set before BuildAllVSP, so that COM2 too is built on a fake transport.
        mgr->SetTransFactory(MakeFakeTrans);
        mgr->SetGConfig_ini(GConfig);
        mgr->SetProgressFactory([] { return nullptr; });
        mgr->BuildAllVSP();
    }
    QStringList Rows() const {
        QStringList out;
        for (int i = 0; i < mgr->ListView()->Count(); ++i) out << mgr->ListView()->Item(i)->Caption();
        // Sorted as text, so the expectations do not depend on the order of the list.
        out.sort();
        return out;
    }
    QStringList Stored() const {
        QStringList out;
        IniReadSectionLines(GConfig, "VSP", out);
        return out;
    }
    // Declared before mgr and so destroyed after it: the manager goes while GConfig still exists.
    Environment env;
    std::unique_ptr<TMasterBuildIntf_LV> mgr;
};

TEST_F(Discovered, AFourPortDeviceGetsFourFreeNamesAndASecondMappingOfItIsRefused) {
    const QStringList device = {"127.0.0.1:4001;Active;Client", "127.0.0.1:4002;Active;Client",
                                "127.0.0.1:4003;Active;Client", "127.0.0.1:4004;Active;Client"};
    EXPECT_EQ(AddDiscoveredLines(*mgr, device), 4);
    // COM2 is taken by the file's own mapping.
    EXPECT_EQ(Rows(), (QStringList{"COM1", "COM2", "COM3", "COM4", "COM5"}));
    EXPECT_TRUE(Stored().contains("COM5=127.0.0.1:4004;Active;Client")) << Stored().join('\n').toStdString();
    EXPECT_TRUE(env.sink->shown.isEmpty()) << env.sink->shown.join('\n').toStdString();

    // The lines carry no name, so each is first given a free one and is then refused for its end
    // point, with one message per line.
    EXPECT_EQ(AddDiscoveredLines(*mgr, device), 0);
    EXPECT_EQ(Rows().size(), 5);
    ASSERT_EQ(env.sink->shown.size(), 4);
    EXPECT_TRUE(env.sink->shown[0].contains("127.0.0.1:4001")) << env.sink->shown[0].toStdString();
}

TEST_F(Discovered, NamedLinesKeepTheirNameBadLinesAreSkipped) {
    const QStringList lines = {"ttyDEV=127.0.0.1:4010;Inactive;Client", "COM2=127.0.0.1:4011;Active;Client",
                               "example.com:4012;Active;Client", "not a line"};
    // Only ttyDEV is added: COM2 is taken, example.com is not an IP address, and the last line is
    // no mapping.
    EXPECT_EQ(AddDiscoveredLines(*mgr, lines), 1);
    EXPECT_EQ(Rows(), (QStringList{"COM2", "ttyDEV"}));
    // The stored line is written from the parsed record, not copied: "Inactive" comes back as
    // "InActive".
    EXPECT_TRUE(Stored().contains("ttyDEV=127.0.0.1:4010;InActive;Client")) << Stored().join('\n').toStdString();
    ASSERT_EQ(env.sink->shown.size(), 1) << "only the taken name is told";
    EXPECT_TRUE(env.sink->shown[0].contains("COM2"));
}

}  // namespace
