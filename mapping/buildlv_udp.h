#pragma once
// UDP-mode manager (run mode rm_udpb): each mapping is a port with a receive endpoint (a
// binding of the shared UDP server) and a send endpoint. Main thread only.

#include "mapping/basebuildintf_lv.h"

#include <memory>

namespace zelk {

class TUDPServer;

class TBaseUDPBuildIntf_LV : public TBaseBuildIntf_LV {
    Q_OBJECT
public:
    explicit TBaseUDPBuildIntf_LV(QObject* parent = nullptr);
    ~TBaseUDPBuildIntf_LV() override;

    TUDPServer* IdUDPServer() const { return server_.get(); }
    bool ActiveServer() const;
    // Receiving of every binding on or off. Bindings that cannot receive (an address that is
    // not local) are reported; the others receive.
    void SetActiveServer(bool on);
    int ClientCount() const { return 0; }

    bool UDPBindingExists(const QString& address, int port) const;
    // Entries "address:port". True when at least one binding was added; an endpoint that is
    // bound already (here or by another program) is told with msg_sockusederror.
    bool AddUDPBinding(const QStringList& endpoints, bool clear);
    bool AddUDPBinding(const TUDPNetworkinfo& info);
    bool RemoveUDPBinding(const QString& address, int port);

    void BuildAllVSP() override;

private:
    std::unique_ptr<TUDPServer> server_;
};

class TUDPBuildIntf_LV : public TBaseUDPBuildIntf_LV {
    Q_OBJECT
public:
    explicit TUDPBuildIntf_LV(QObject* parent = nullptr);

    bool BuildVSP(TVSPInfo& Info, TVSPListItem*& item) override;
    // Binds the receive endpoint and builds the port. True also when the port itself could not
    // be built (its row shows why); false when the endpoint could not be bound.
    bool AddVSP(TVSPInfo& Info, bool RestartServer) override;
    bool DelVSP(const TVSPInfo& Info) override;
    void ReleaseAllVSP() override;
    void SuspendAllSTN() override;
};

}  // namespace zelk
