#include "core/signalwatch.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace zelk {

namespace {
int gPipe[2] = {-1, -1};

void OnSignal(int signo) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
}
}  // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {
    if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalWatcher::onReadable);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Nothing is reloaded on a hang-up: it stops the run like SIGTERM rather than killing it
    // with its port links left behind.
    ::sigaction(SIGHUP, &sa, nullptr);
    // A reader of our output that went away (a closed terminal, a pipe to a pager) must not end
    // the program before it released its ports: writes then just fail.
    ::signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
}

void SignalWatcher::onReadable() {
    unsigned char b = 0;
    while (::read(gPipe[0], &b, 1) == 1) emit terminateRequested(b);
}

}  // namespace zelk
