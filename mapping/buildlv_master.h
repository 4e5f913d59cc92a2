#pragma once
// Client-mode manager (run mode rm_master): each mapping is a TCP client transfer object.
// Main thread only.

#include "mapping/basebuildintf_lv.h"

namespace zelk {

class TBaseMasterTransClass;

class TMasterBuildIntf_LV : public TBaseBuildIntf_LV {
    Q_OBJECT
public:
    explicit TMasterBuildIntf_LV(QObject* parent = nullptr);

    // How transfer objects are made: CreateClientTrans by default; tests give their own.
    using TransFactory = std::function<TBaseMasterTransClass*(int tcpipIntf, QObject* parent)>;
    void SetTransFactory(TransFactory f) { factory_ = std::move(f); }

    // Creates the port's transfer object and row and starts it. A port that cannot be created
    // keeps its row, which shows the error (tst_createvspfalse); the result is then false.
    bool BuildVSP(TVSPInfo& Info, TVSPListItem*& item) override;
    // Builds the mapping; a listed name is replaced only when the user agrees.
    bool AddVSP(TVSPInfo& Info, bool RestartServer) override;

private:
    TransFactory factory_;
};

}  // namespace zelk
