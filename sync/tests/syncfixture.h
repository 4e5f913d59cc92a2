#pragma once
// Fixture of the sync tests: a settings store copied from the shipped file (its index
// sections), the start-up copies reset, and a small loopback command-port device.
#include "core/globals.h"
#include "core/inistore.h"
#include "testing/looppeer.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::synctest {

using namespace zelk::testpeer;

inline int CountEntries(const char* dir) {
    return static_cast<int>(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
inline int FdCount() { return CountEntries("/proc/self/fd"); }

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QFile::copy(QStringLiteral(ZELK_SOURCE_DIR "/data/ZELK.INI"), dir_.file("ZELK.INI"));
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        GConfig = store_.get();
        GGlobalSet = TGlobalSetInfo{};
        Set("SynRemoteDev", "1");
        Set("Syn_SynDevMode", "1");
        Set("syn_udpsynsleep", "0");
    }
    void TearDown() override { GConfig = nullptr; }
    void Set(const char* key, const QString& value) { store_->WriteString("GlobalSet", key, value); }
    void SetIndex(const QString& section, int value, int index) {
        store_->WriteString(section, QString::number(value), QString::number(index));
    }

    // A mapping record as the transfer object hands it over (port open, 8N1).
    static TVSPInfo Info(int dataPort, int cmdPort, int baud = 9600, const QString& name = "ttyS1") {
        TVSPInfo i;
        i.SerialName = name;
        i.IPAddr = i.PeerIP = "127.0.0.1";
        i.Port = dataPort;
        i.SynCmdPort = cmdPort;
        i.MapMode = rm_master;
        i.IsOpen = true;
        i.BaudRate = baud;
        i.Parity = 0;
        i.DataBits = 8;
        i.StopBits = 0;
        return i;
    }

    zelk::testing::TempDir dir_;
    std::unique_ptr<IniStore> store_;
};

// A device's command port: takes one command per connection (up to the blank line), keeps it,
// answers with the reply set for its data port after the delay set for it, and closes.
class CommandPort {
public:
    struct Answer {
        std::string reply;  // sent as is; empty: nothing
        int delayMs = 0;
    };
    CommandPort() {
        listen_ = BindLoopback(port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~CommandPort() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    void SetAnswer(int dataPort, Answer a) {
        std::lock_guard lock(mu_);
        answers_[dataPort] = std::move(a);
    }
    std::vector<std::string> Received() const {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Waits until a command whose data port is `dataPort` has come; all commands so far.
    bool WaitFor(int dataPort, int ms = 5000) {
        const std::string tag = ";10;" + std::to_string(dataPort) + ";";
        return zelk::testing::WaitUntil([&] {
            for (const auto& r : Received())
                if (r.find(tag) != std::string::npos) return true;
            return false;
        }, ms);
    }

private:
    void Run() {
        while (!stop_) {
            Fd c = AcceptOne(listen_.get(), 50);
            if (c.get() < 0) continue;
            std::string got;
            using Clock = std::chrono::steady_clock;
            const auto until = Clock::now() + std::chrono::milliseconds(ScaledMs(2000));
            while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < until && !stop_) {
                pollfd p{c.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                char buf[512];
                const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            Answer a;
            {
                std::lock_guard lock(mu_);
                received_.push_back(got);
                const size_t p = got.find(";10;");
                if (p != std::string::npos) {
                    auto it = answers_.find(std::atoi(got.c_str() + p + 4));
                    if (it != answers_.end()) a = it->second;
                }
            }
            if (a.delayMs > 0) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, ScaledMs(a.delayMs));
            }
            if (!a.reply.empty()) WriteAll(c.get(), a.reply);
        }
    }

    Fd listen_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<int, Answer> answers_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace zelk::synctest
