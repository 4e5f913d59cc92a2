#pragma once
// Client mode over raw non-blocking sockets (GlobalSet TCPIPIntf = 1).

#include "transport/mastertrans.h"
#include "transport/rawclient.h"

#include <memory>

namespace zelk {

class TMasterTransClass_STN;
class TMasterTransClass_NTS;

class TMasterTransClass : public TBaseMasterTransClass {
    Q_OBJECT
public:
    explicit TMasterTransClass(QObject* parent = nullptr);
    ~TMasterTransClass() override;

    TZELKTCPIPClient* ZELKTCPClient() const { return client_.get(); }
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
    std::unique_ptr<TZELKTCPIPClient> client_;
    std::unique_ptr<TMasterTransClass_NTS> nts_;
    std::unique_ptr<TMasterTransClass_STN> stn_;
};

}  // namespace zelk
