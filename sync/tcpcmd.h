#pragma once
// TCP execution of synchronisation commands: a short connection to the device's command port
// per command, one exchange at a time.
//
// Commands queue behind the command lock and are carried out by one command thread, which
// starts when the first command arrives and ends when the queue is empty: a burst of requests
// never piles up threads or sockets. A command for a device port that is still waiting in the
// queue is replaced by a later one for the same port (the later one joins its place and its
// completion), so only the latest setting of a burst goes out after the one under way.
//
// Threads: SynExecCmdTCP from any thread. The command thread reads no settings (the requester
// hands it their values) and touches nothing outside its queue.

#include "core/types.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

class TZELKTcpClient;

// What one command exchange needs from the settings, read by the requester.
struct TSynTCPSettings {
    int ConnectTimeoutMs = 500;   // Syn_CmdTimeout
    int ReadTimeoutMs = 50;       // Syn_CmdReadTimeout
    bool WaitReply = false;       // Syn_WaiteExecResult
    bool KeepAlive = true;        // enablekeepalive, keepalivetime, keepaliveinterval
    int KeepAliveTimeMs = 2000;
    int KeepAliveIntervalMs = 1000;
};
TSynTCPSettings ReadSynTCPSettings();

// Queues `cmd`. In report mode 1 (GGlobalSet.Syn_CmdReportMode) waits up to Syn_CmdExecTimeout
// for this command's own outcome and takes ExecResult, Reply and ResultValue from it, or sets
// ExecResult 3 (the command goes on; its late outcome is dropped). Otherwise returns at once
// with ExecResult 0.
void SynExecCmdTCP(TExecCmdInfo& cmd);

// One command as the requesters and the command thread share it.
struct TSynCmdJob {
    TExecCmdInfo Cmd;
    TSynTCPSettings Settings;
    std::mutex Mu;
    std::condition_variable DoneCv;
    bool Done = false;      // under Mu
    TExecCmdInfo Outcome;   // under Mu, valid once Done
};

// The command lock: the queue in front of the command thread.
class TSynCmdQueue {
public:
    TSynCmdQueue();
    ~TSynCmdQueue();  // Shutdown()
    TSynCmdQueue(const TSynCmdQueue&) = delete;
    TSynCmdQueue& operator=(const TSynCmdQueue&) = delete;

    // Queues a command (or merges it into a waiting one for the same device port) and starts
    // the command thread when none runs. The job completes exactly once.
    std::shared_ptr<TSynCmdJob> Submit(const TExecCmdInfo& cmd, const TSynTCPSettings& settings);
    // Ends the exchange under way at its next wait, completes waiting commands with
    // ExecResult 1 and joins the command thread. Later submissions complete the same way.
    void Shutdown();

private:
    void Run();
    static void Complete(TSynCmdJob& job, const TExecCmdInfo& outcome);

    std::mutex mu_;
    std::deque<std::shared_ptr<TSynCmdJob>> pending_;
    std::thread thread_;
    bool running_ = false;
    bool stopping_ = false;
    int cancelFd_ = -1;  // eventfd: readable once stopping
};

TSynCmdQueue& SynCmdLock();

// The exchange of one command on the command thread: connect (two tries), send the line and an
// extra CR LF, read one reply line when asked, close; one retry of the exchange after an error.
// Every error ends as an outcome: ExecResult 0 done, 1 no connection or send failed, 2 reply
// missing or wrong.
class TCmdRecThread_TCP {
public:
    TCmdRecThread_TCP(const TExecCmdInfo& cmd, const TSynTCPSettings& settings, int cancelFd);
    ~TCmdRecThread_TCP();
    TExecCmdInfo Execute();

    // A reply line is cut here: a device that floods the port is not read any further.
    static constexpr int kMaxReplyLine = 4096;

private:
    bool EnsureConnection();
    bool Exchange(QString& reply);
    bool ReadReplyLine(QString& line);
    bool Cancelled() const;

    TExecCmdInfo cmd_;
    TSynTCPSettings settings_;
    int cancelFd_;
    std::unique_ptr<TZELKTcpClient> client_;
};

}  // namespace zelk
