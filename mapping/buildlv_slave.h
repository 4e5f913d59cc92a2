#pragma once
// Server-mode manager (run mode rm_slave): each mapping is a port with its own listener, to
// which serial servers connect. Main thread only.

#include "mapping/basebuildintf_lv.h"

namespace zelk {

class TSlaveTransClass_Seps;

class TBaseSlaveBuildIntf_LV_Seps : public TBaseBuildIntf_LV {
    Q_OBJECT
public:
    explicit TBaseSlaveBuildIntf_LV_Seps(QObject* parent = nullptr) : TBaseBuildIntf_LV(parent) {}
    // There is no shared server in this mode: reads false, and setting it changes nothing.
    bool ActiveServer() const { return false; }
    void SetActiveServer(bool) {}
    // The window's check before it adds a mapping; a taken endpoint is found when its
    // listener starts instead.
    virtual bool ListenEndpointTaken(const QString& address, int port) const;
};

class TSlaveBuildIntf_LV_Seps : public TBaseSlaveBuildIntf_LV_Seps {
    Q_OBJECT
public:
    explicit TSlaveBuildIntf_LV_Seps(QObject* parent = nullptr);

    // Binds the port's listener, then creates the row and starts the port. A listener that
    // cannot start leaves no row (false, the reason shown); a port that cannot be created
    // keeps its row, showing the error, and its listener.
    bool BuildVSP(TVSPInfo& Info, TVSPListItem*& item) override;
    // A port of the same name is removed first (in the start-up build a later line of a name
    // that is built already is kept as a duplicate instead); when the new one cannot be built
    // the user is asked msg_replacevsp, and the answer is the result.
    bool AddVSP(TVSPInfo& Info, bool RestartServer) override;
    void SuspendAllSTN() override;

    // Why the last BuildVSP could not listen; empty when it could.
    QString LastListenError() const { return listenError_; }

private:
    QString listenError_;
};

}  // namespace zelk
