// vsport_costs: what a virtual port costs as their number grows. Not a test: it prints figures.
//
//   vsport_costs [PORTS]   (default 1024)
//
// - memory (PSS from /proc/self/smaps_rollup) and descriptors per idle port;
// - time to make and remove PORTS ports, one by one, inside a VSPortBatch and by ResetAllPorts;
// - the driver thread's CPU per round trip through one open port, alone and next to PORTS idle
//   ports (what the per-port work of the driver costs the data path).

#include "vsport/pty_driver.h"
#include "vsport/vsport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread, in ms: unlike wall time it does not grow when others load
// the machine.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Wall and CPU time of what runs between its construction and Print().
struct Timer {
    Clock::time_point wall = Clock::now();
    double cpu = ThreadCpuMs();
    std::string Print() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f ms (CPU %.1f ms)", Ms(Clock::now() - wall), ThreadCpuMs() - cpu);
        return buf;
    }
};

long PssKiB() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

int OpenFds() { return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size()); }

// Nanoseconds the driver thread has run.
uint64_t DriverCpuNs() {
    std::ifstream in("/proc/self/task/" + std::to_string(zelk::pty::Driver::Instance().ThreadId()) + "/schedstat");
    uint64_t run = 0;
    in >> run;
    return run;
}

std::vector<std::unique_ptr<zelk::VSPort>> Make(const QString& dir, int n, const char* prefix) {
    std::vector<std::unique_ptr<zelk::VSPort>> ports;
    ports.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto p = zelk::CreateVSPort(dir);
        QString error;
        if (!p->CreatePort(QString("%1%2").arg(prefix).arg(i), &error)) {
            std::fprintf(stderr, "port %d: %s\n", i, qPrintable(error));
            std::exit(1);
        }
        ports.push_back(std::move(p));
    }
    return ports;
}

void Remove(std::vector<std::unique_ptr<zelk::VSPort>>& ports) {
    for (auto& p : ports) p->DeletePort();
    ports.clear();
}

// Microseconds of driver CPU per round trip: the application writes one byte, the port reads
// it and answers with one byte, the application reads that.
double DriverCpuPerRoundTrip(const QString& dir) {
    auto port = zelk::CreateVSPort(dir);
    if (!port->CreatePort("RT")) return -1;
    const int fd = open(port->LinkPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!port->PortOpened() && Clock::now() < deadline) port->WaitForActivity(50);
    constexpr int kTrips = 5000;
    const uint64_t before = DriverCpuNs();
    int done = 0;
    for (; done < kTrips; ++done) {
        char c = 'x';
        if (write(fd, &c, 1) != 1) break;
        int got = 0;
        while (got == 0 && port->WaitForActivity(10000)) got = port->ReadData(&c, 1);
        if (got != 1 || port->WriteData(&c, 1, 10000) != 1) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(fd, &c, 1) != 1) break;
    }
    const uint64_t after = DriverCpuNs();
    close(fd);
    port->DeletePort();
    return done == kTrips ? (after - before) / 1000.0 / kTrips : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 1024;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    QTemporaryDir tmp;
    const QString dir = tmp.path();
    zelk::pty::Driver::Instance();

    std::printf("ports: %d\n", n);
    std::printf("round trip, no idle port:   %.2f us driver CPU\n", DriverCpuPerRoundTrip(dir));

    const long pss0 = PssKiB();
    const int fds0 = OpenFds();
    Timer t;
    auto ports = Make(dir, n, "P");
    const std::string make = t.Print();
    const long pss1 = PssKiB();
    const int fds1 = OpenFds();
    std::printf("idle port: %.2f KiB PSS, %.2f descriptors\n", double(pss1 - pss0) / n, double(fds1 - fds0) / n);
    std::printf("round trip, %d idle ports: %.2f us driver CPU\n", n, DriverCpuPerRoundTrip(dir));
    t = Timer();
    Remove(ports);
    std::printf("one by one: make %s, remove %s\n", make.c_str(), t.Print().c_str());

    std::string batchMake, batchRemove;
    {
        zelk::VSPortBatch batch;
        t = Timer();
        ports = Make(dir, n, "B");
    }
    batchMake = t.Print();
    {
        zelk::VSPortBatch batch;
        t = Timer();
        Remove(ports);
    }
    batchRemove = t.Print();
    std::printf("in a batch: make %s, remove %s\n", batchMake.c_str(), batchRemove.c_str());

    ports = Make(dir, n, "R");
    t = Timer();
    zelk::ResetAllPorts(dir);
    std::printf("reset all: %s\n", t.Print().c_str());
    return 0;
}
