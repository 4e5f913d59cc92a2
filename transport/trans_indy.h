#pragma once
// Client mode over the blocking client layer: the default (GlobalSet TCPIPIntf other than 1).

#include "transport/clienttrans.h"

#include <memory>

namespace zelk {

class TZELKTcpClient;
class TMasterTransClass_STN_Indy;
class TMasterTransClass_NTS_Indy;
struct TGuardedTcpClient;

class TMasterTransClass_Indy : public TClientTransClass {
    Q_OBJECT
public:
    explicit TMasterTransClass_Indy(QObject* parent = nullptr);
    ~TMasterTransClass_Indy() override;

    QString ReadTCPIPName() override;

protected:
    void ConnectOnStart(TVSPInfo& info) override;
    void SetEndPoint(const QString& host, int port) override;
    void SendPacket(const QByteArray& pkt) override;

private:
    std::unique_ptr<TGuardedTcpClient> client_;
    std::unique_ptr<TMasterTransClass_NTS_Indy> nts_;
    std::unique_ptr<TMasterTransClass_STN_Indy> stn_;
};

}  // namespace zelk
