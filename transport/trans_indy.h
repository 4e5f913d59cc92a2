#pragma once
// Client mode over the blocking client layer: the default (GlobalSet TCPIPIntf other than 1).

#include "transport/mastertrans.h"

#include <memory>

namespace zelk {

class TZELKTcpClient;
class TMasterTransClass_STN_Indy;
class TMasterTransClass_NTS_Indy;
struct TGuardedTcpClient;

class TMasterTransClass_Indy : public TBaseMasterTransClass {
    Q_OBJECT
public:
    explicit TMasterTransClass_Indy(QObject* parent = nullptr);
    ~TMasterTransClass_Indy() override;

    uint8_t NetConnected() const;

    QString ReadTCPIPName() override;
    void ApplyVSPInfo(const TVSPInfo& info, bool reset) override;
    bool StartMapping(TVSPInfo& info, bool raiseOnError) override;
    bool StopMapping(bool terminate) override;
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) override;
    bool ClearTrackHooks() override;
    int64_t NetOutBytes() const override;
    int64_t SerialOutBytes() const override;
    int64_t NetInBytes() const override;
    int64_t SerialInBytes() const override;

    void HandleRichPacket(QObject* sender, TVSPInfo info);

protected:
    void WakeWorkers() override;

private:
    friend class TMasterTransClass_NTS_Indy;
    std::unique_ptr<TGuardedTcpClient> client_;
    std::unique_ptr<TMasterTransClass_NTS_Indy> nts_;
    std::unique_ptr<TMasterTransClass_STN_Indy> stn_;
};

}  // namespace zelk
