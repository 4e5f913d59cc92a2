#pragma once
// Client mode over raw non-blocking sockets (GlobalSet TCPIPIntf = 1).

#include "transport/clienttrans.h"
#include "net/rawclient.h"

#include <memory>

namespace zelk {

class TMasterTransClass_STN;
class TMasterTransClass_NTS;

class TMasterTransClass : public TClientTransClass {
    Q_OBJECT
public:
    explicit TMasterTransClass(QObject* parent = nullptr);
    ~TMasterTransClass() override;

    TZELKTCPIPClient* ZELKTCPClient() const { return client_.get(); }

    QString ReadTCPIPName() override;

protected:
    void ConnectOnStart(TVSPInfo& info) override;
    void SetEndPoint(const QString& host, int port) override;
    void SendPacket(const QByteArray& pkt) override;

private:
    std::unique_ptr<TZELKTCPIPClient> client_;
    std::unique_ptr<TMasterTransClass_NTS> nts_;
    std::unique_ptr<TMasterTransClass_STN> stn_;
};

}  // namespace zelk
