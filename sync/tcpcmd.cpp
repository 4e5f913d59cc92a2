/*
 * Carries line-setting commands to a device's command port over TCP, one at a time, on a
 * background thread started on demand. A requester's command enters the queue as a shared job; the
 * worker copies it out, runs connect, send and optional reply reading, then publishes the outcome
 * through the job's mutex and condition variable. The queue mutex guards the waiting jobs, the
 * thread handle and the running and stopping flags, while each job's own mutex guards its result.
 * Shutdown makes an eventfd readable to interrupt a wait in progress, and must finish before that
 * descriptor is closed.
 */
#include "sync/tcpcmd.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "net/tcpclient.h"
#include "sync/syncodec.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelk {

namespace {

// The data port is part of the key because several ports of one device can share its command port;
// without it, a waiting command for one port would be overwritten by another port's.
bool SameDevicePort(const TExecCmdInfo& a, const TExecCmdInfo& b) {
    return a.RemoteIP == b.RemoteIP && a.CmdPort == b.CmdPort && a.DataPort == b.DataPort;
}

}  // namespace

TSynTCPSettings ReadSynTCPSettings() {
    TSynTCPSettings s;
    s.ConnectTimeoutMs = GlobalInt("Syn_CmdTimeout");
    s.ReadTimeoutMs = GlobalInt("Syn_CmdReadTimeout");
    s.WaitReply = GlobalBool("Syn_WaiteExecResult");
    s.KeepAlive = GlobalBool("enablekeepalive");
    s.KeepAliveTimeMs = GlobalInt("keepalivetime");
    s.KeepAliveIntervalMs = GlobalInt("keepaliveinterval");
    return s;
}

void SynExecCmdTCP(TExecCmdInfo& cmd) {
    std::shared_ptr<TSynCmdJob> job = SynCmdLock().Submit(cmd, ReadSynTCPSettings());
    // The settings are read here, on the requester's thread, and travel with the job.
    cmd.ExecResult = 0;
    if (GGlobalSet.Syn_CmdReportMode != 1) return;
    const int waitMs = std::max(0, GlobalInt("Syn_CmdExecTimeout"));
    std::unique_lock lock(job->Mu);
    // The predicate is checked under the job's mutex, so a job finished before this wait begins is
    // noticed and a spurious wake-up does not end the wait. The local shared pointer keeps the job
    // alive even if the worker has dropped its own.
    if (!job->DoneCv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return job->Done; })) {
        cmd.ExecResult = 3;
        return;
    }
    cmd.ExecResult = job->Outcome.ExecResult;
    cmd.Reply = job->Outcome.Reply;
    cmd.ResultValue = job->Outcome.ResultValue;
}

// ---------------------------------------------------------------------------

TSynCmdQueue::TSynCmdQueue() : cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TSynCmdQueue::~TSynCmdQueue() {
    Shutdown();
    if (cancelFd_ >= 0) ::close(cancelFd_);
}

TSynCmdQueue& SynCmdLock() {
    static TSynCmdQueue queue;
    return queue;
}

void TSynCmdQueue::Complete(TSynCmdJob& job, const TExecCmdInfo& outcome) {
    {
        std::lock_guard lock(job.Mu);
        job.Outcome = outcome;
        job.Done = true;
    }
    // Notifying after the unlock lets a woken requester take the mutex at once.
    job.DoneCv.notify_all();
}

std::shared_ptr<TSynCmdJob> TSynCmdQueue::Submit(const TExecCmdInfo& cmd, const TSynTCPSettings& settings) {
    std::thread finished;
    std::shared_ptr<TSynCmdJob> job;
    {
        std::lock_guard lock(mu_);
        for (const auto& waiting : pending_) {
            if (SameDevicePort(waiting->Cmd, cmd)) {
                // Overwriting is possible because Run copies Cmd under the same mutex when it
                // takes a job off the queue; a job already taken is not found here. Earlier
                // requesters of this job then receive the outcome of the newer command.
                waiting->Cmd = cmd;
                waiting->Settings = settings;
                return waiting;
            }
        }
        job = std::make_shared<TSynCmdJob>();
        job->Cmd = cmd;
        job->Settings = settings;
        // No worker will take jobs any more, so the job is completed on the spot and a requester
        // in report mode gets ExecResult 1 instead of waiting for its time-out.
        if (stopping_) {
            TExecCmdInfo failed = cmd;
            failed.ExecResult = 1;
            Complete(*job, failed);
            return job;
        }
        pending_.push_back(job);
        if (!running_) {
            // The previous command thread has left its loop; only its return is still due.
            finished = std::move(thread_);
            running_ = true;
            // Assigning to a std::thread that is still joinable terminates the process, so the old
            // handle has to be moved out first.
            thread_ = std::thread([this] { Run(); });
        }
    }
    if (finished.joinable()) finished.join();
    return job;
}

void TSynCmdQueue::Run() {
    for (;;) {
        std::shared_ptr<TSynCmdJob> job;
        TExecCmdInfo cmd;
        TSynTCPSettings settings;
        {
            std::lock_guard lock(mu_);
            // The empty check and the clearing of running_ share one lock: a concurrent Submit
            // either queues its job in time for this check or finds running_ false and starts a
            // new thread. No job is left behind without a worker.
            if (pending_.empty() || stopping_) {
                running_ = false;
                return;
            }
            job = std::move(pending_.front());
            pending_.pop_front();
            cmd = job->Cmd;
            settings = job->Settings;
        }
        TExecCmdInfo outcome;
        // An exception leaving the thread function would end the process, and the job would stay
        // incomplete; it becomes ExecResult 1 instead.
        try {
            outcome = TCmdRecThread_TCP(cmd, settings, cancelFd_).Execute();
        } catch (...) {
            outcome = cmd;
            outcome.ExecResult = 1;
        }
        Complete(*job, outcome);
    }
}

void TSynCmdQueue::Shutdown() {
    std::deque<std::shared_ptr<TSynCmdJob>> dropped;
    std::thread worker;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(pending_);
        worker = std::move(thread_);
    }
    if (cancelFd_ >= 0) {
        const uint64_t one = 1;
        // Nothing here reads the counter back, so the descriptor stays readable for later waits as
        // well.
        [[maybe_unused]] const ssize_t n = ::write(cancelFd_, &one, sizeof one);
    }
    for (const auto& job : dropped) {
        TExecCmdInfo failed = job->Cmd;
        failed.ExecResult = 1;
        Complete(*job, failed);
    }
    // Joined without mu_, which Run needs in order to see stopping_ and leave its loop. A repeated
    // Shutdown finds no joinable thread here.
    if (worker.joinable()) worker.join();
}

// ---------------------------------------------------------------------------

TCmdRecThread_TCP::TCmdRecThread_TCP(const TExecCmdInfo& cmd, const TSynTCPSettings& settings, int cancelFd)
    : cmd_(cmd), settings_(settings), cancelFd_(cancelFd), client_(std::make_unique<TZELKTcpClient>()) {
    client_->SetConnectTimeout(settings_.ConnectTimeoutMs);
    client_->SetSendTimeout(settings_.ConnectTimeoutMs);
    client_->SetInputLimit(kMaxReplyLine);
    client_->SetRecvBufferSize(kMaxReplyLine);
    client_->SetCancelFd(cancelFd_);
}

TCmdRecThread_TCP::~TCmdRecThread_TCP() = default;

TExecCmdInfo TCmdRecThread_TCP::Execute() {
    TExecCmdInfo cmd = cmd_;
    // Failure is preset, so each early return below reports 1.
    cmd.ExecResult = 1;
    if (!EnsureConnection() && !EnsureConnection()) return cmd;
    QString reply;
    // A failed exchange is tried once more on a new connection; the device may then see the
    // command twice, which only sets the same values again.
    if (!Exchange(reply) && (!EnsureConnection() || !Exchange(reply))) return cmd;
    if (settings_.WaitReply) {
        cmd.Reply = reply;
        // A reply time-out arrives here as an empty reply, not as a failed exchange, so it gives 2
        // without a second send.
        cmd.ExecResult = CheckSynCmdReply(cmd, reply) ? 0 : 2;
    } else {
        cmd.ExecResult = 0;
    }
    return cmd;
}

bool TCmdRecThread_TCP::EnsureConnection() {
    try {
        if (client_->Host() != cmd_.RemoteIP) {
            client_->Disconnect(false);
            client_->SetHost(cmd_.RemoteIP);
            client_->SetPort(cmd_.CmdPort);
        } else if (client_->Socket() >= 0) {
            client_->CheckForGracefulDisconnect();
        }
        // Exchange disconnects on success and on failure, so its retry comes past this line to a
        // new connection.
        if (client_->Socket() >= 0) return true;
        client_->Connect();
        if (settings_.KeepAlive)
            ApplyKeepAlive(client_->Socket(), true, settings_.KeepAliveTimeMs, settings_.KeepAliveIntervalMs);
        return true;
    } catch (...) {
        return false;
    }
}

bool TCmdRecThread_TCP::Exchange(QString& reply) {
    try {
        // The line already ends in CR LF; the device expects one more, in the same send.
        const QByteArray line = (cmd_.CmdLine + QStringLiteral("\r\n")).toLatin1();
        client_->Send(line);
        if (settings_.WaitReply && !ReadReplyLine(reply)) {
            client_->Disconnect(false);
            return false;
        }
        client_->Disconnect(true);
        return true;
    } catch (...) {
        client_->Disconnect(false);
        return false;
    }
}

// Polls with a zero time-out, so it only asks for the present state and leaves the event set.
bool TCmdRecThread_TCP::Cancelled() const {
    pollfd p{cancelFd_, POLLIN, 0};
    return cancelFd_ >= 0 && ::poll(&p, 1, 0) > 0;
}

bool TCmdRecThread_TCP::ReadReplyLine(QString& line) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once; a device sending single bytes cannot extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, settings_.ReadTimeoutMs));
    QByteArray buf;
    line.clear();
    for (;;) {
        const bool open = client_->Connected();  // moves what is waiting into the input buffer
        buf += client_->TakeInput(client_->InputSize());
        const qsizetype lf = buf.indexOf('\n');
        if (lf >= 0 || buf.size() >= kMaxReplyLine) {
            // Text after the LF is dropped: "0;10;1;0\r\n" gives "0;10;1;0". Without an LF the
            // line is cut at 4096 bytes.
            QByteArray text = buf.left(lf >= 0 ? lf : kMaxReplyLine);
            if (text.endsWith('\r')) text.chop(1);
            line = QString::fromLatin1(text);
            return true;
        }
        if (!open || client_->Socket() < 0) {
            // A device that closes right after its reply may leave out the LF; a close with
            // nothing said is a failed exchange.
            line = QString::fromLatin1(buf.endsWith('\r') ? buf.chopped(1) : buf);
            return !buf.isEmpty();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return true;  // time-out: the line is empty
        // A failed wait alone does not end the loop; the next round checks the connection and the
        // deadline again. Only a set cancel event makes the exchange fail here.
        if (!SockWaitReadable(client_->Socket(), static_cast<int>(left), cancelFd_) && Cancelled()) return false;
    }
}

}  // namespace zelk
