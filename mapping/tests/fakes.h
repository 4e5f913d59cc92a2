#pragma once
// A small fake transport for manager tests: a virtual port that lives in memory and a client
// transfer object that connects nowhere. The real transfer base runs around them (port
// creation with retries, the open-port refusal on stop, destruction).

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/portname.h"
#include "core/settings.h"
#include "testing/testsupport.h"
#include "transport/mastertrans.h"
#include "vsport/vsport.h"

#include <QDir>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <set>

namespace zelk::fake {

// Every fake port of the test, by name; names in `refuse` cannot be created, names in
// `refuseErrno` fail with that errno (as a port whose backend says why).
struct PortWorld {
    std::set<QString> refuse;
    std::map<QString, int> refuseErrno;
    std::map<QString, class FakePort*> live;
    std::set<QString> tried;  // every name CreatePort was asked for
    int created = 0;
    int deleted = 0;
    int madeInBatch = 0;      // ports made while a VSPortBatch existed
    int deletedInBatch = 0;
};
inline PortWorld& World() {
    static PortWorld w;
    return w;
}

// Holds one descriptor while it exists, as a real port holds its pseudo-terminal; when none
// can be opened it fails without saying why (LastCreateError 0).
class FakePort : public VSPort {
public:
    ~FakePort() override { DeletePort(); }
    bool CreatePort(const QString& name, QString* error) override {
        World().tried.insert(name);
        lastError_ = 0;
        auto it = World().refuseErrno.find(name);
        if (it != World().refuseErrno.end()) lastError_ = it->second;
        if (!IsPlainPortName(name) || World().refuse.count(name) || World().live.count(name) || lastError_ != 0) {
            if (error) *error = QStringLiteral("refused by the test");
            return false;
        }
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            if (error) *error = QStringLiteral("no descriptor");
            return false;
        }
        name_ = name;
        World().live[name] = this;
        ++World().created;
        if (VSPortBatch::Active()) ++World().madeInBatch;
        return true;
    }
    int LastCreateError() const override { return lastError_; }
    bool DeletePort() override {
        if (name_.isEmpty()) return true;
        World().live.erase(name_);
        ++World().deleted;
        if (VSPortBatch::Active()) ++World().deletedInBatch;
        name_.clear();
        ::close(fd_);
        fd_ = -1;
        open = false;
        return true;
    }
    QString PortName() const override { return name_; }
    QString LinkPath() const override { return name_.isEmpty() ? QString() : "/fake/" + name_; }
    QString DevicePath() const override { return LinkPath(); }
    int ReadData(char*, int) override { return 0; }
    int RxCount() override { return 0; }
    int WriteData(const char*, int count, int, uint64_t) override { return open ? count : 0; }
    uint64_t Session() override { return open ? 1 : 0; }
    bool PortOpened() override { return open; }
    int Baudrate() override { return name_.isEmpty() ? -1 : 9600; }
    int StopBits() override { return name_.isEmpty() ? -1 : 0; }
    int Parity() override { return name_.isEmpty() ? -1 : 0; }
    int Databits() override { return name_.isEmpty() ? -1 : 8; }
    bool SetModemLineA(bool) override { return true; }
    bool SetModemLineB(bool) override { return true; }
    bool SetModemLineC(bool) override { return true; }
    bool SetModemLineD(bool) override { return true; }
    bool SetControlFlag(bool) override { return true; }
    bool WaitForActivity(int, const std::atomic<bool>* = nullptr) override { return false; }
    void Interrupt() override {}

    std::atomic<bool> open{false};  // an application holds the port (read by port threads)

private:
    QString name_;
    int fd_ = -1;
    int lastError_ = 0;
};

// The port of `name`, null when it does not exist.
inline FakePort* Port(const QString& name) {
    auto it = World().live.find(name);
    return it == World().live.end() ? nullptr : it->second;
}

// A client transfer object without network: its mapping record is what it was given.
class FakeTrans : public TBaseMasterTransClass {
public:
    using TBaseMasterTransClass::TBaseMasterTransClass;
    ~FakeTrans() override { DestroyBase(); }
    QString ReadTCPIPName() override {
        const TVSPInfo i = LiveInfo();
        return QStringLiteral("%1:%2").arg(i.IPAddr).arg(i.Port);
    }
    bool StartMapping(TVSPInfo& info, bool raiseOnError) override {
        if (!TBaseMasterTransClass::StartMapping(info, raiseOnError)) return false;
        SetActivePortMap(true);
        return true;
    }
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent) override {
        tracked = static_cast<bool>(recv);
        return true;
    }
    bool ClearTrackHooks() override {
        tracked = false;
        return true;
    }
    int64_t NetOutBytes() const override { return netOut; }
    int64_t SerialOutBytes() const override { return serialOut; }

    // Reports as the workers would, through the hooks the manager wired.
    bool FireTCPIP(TTCPIPEventType type, const QString& msg) {
        bool terminate = false;
        if (OnTCPIPEvent) OnTCPIPEvent(this, type, MakeEventData(msg), terminate);
        return terminate;
    }
    bool FireSerial(TSerialEventType type, const QString& msg) {
        bool terminate = false;
        if (OnSerialEvent) OnSerialEvent(this, type, MakeEventData(msg), terminate);
        return terminate;
    }
    void FireStateUpdate() {
        if (OnVSPStateUpdate) OnVSPStateUpdate(this, LiveInfo());
    }
    void SetState(int state) {
        UpdateLiveInfo([state](TVSPInfo& i) { i.State = state; });
    }

    bool tracked = false;
    int64_t netOut = 0;
    int64_t serialOut = 0;
};

// Message boxes answered by the test.
class RecordingSink : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override { shown << msg.Text; }
    bool AskYesNo(const QString& text, const QString&, uint32_t) override {
        asked << text;
        return answer;
    }
    bool ReportsRaisedErrors() const override { return false; }
    QStringList shown, asked;
    bool answer = false;
};

// Process-wide state of a test: a settings file in a temporary home, fake ports, recorded
// message boxes. Restores everything when it goes.
class Environment {
public:
    explicit Environment(const std::string& ini) {
        zelk::testing::WriteFile(home.file("ZELK.INI"), ini);
        GAppPath = home.path() + "/";
        GConfig = new IniStore(home.file("ZELK.INI"));
        // Virtual port housekeeping (Start_restvsp) must never look at /dev in a test.
        QDir().mkpath(home.file("ports"));
        GConfig->WriteString("GlobalSet", "VSPDir", home.file("ports"));
        GConfig->Flush();
        GRunMode = rm_master;
        GGlobalSet = TGlobalSetInfo{};
        LoadGlobalSetInfo(GConfig, GGlobalSet);
        World() = PortWorld{};
        TBaseMainTransClass::SetPortFactory([] { return std::make_unique<FakePort>(); });
        sink = std::make_shared<RecordingSink>();
        SetMsgBoxSink(sink);
    }
    ~Environment() {
        SetMsgBoxSink(nullptr);
        TBaseMainTransClass::SetPortFactory({});
        delete GConfig;
        GConfig = nullptr;
    }
    std::string FileText() const { return zelk::testing::ReadFile(home.file("ZELK.INI")); }

    zelk::testing::TempDir home;
    std::shared_ptr<RecordingSink> sink;
};

inline TBaseMasterTransClass* MakeFakeTrans(int, QObject* parent) { return new FakeTrans(parent); }

}  // namespace zelk::fake
