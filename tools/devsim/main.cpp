// devsim: a simulated serial-device server for tests, demos and benchmarks.
// The command line picks the services; each is a module on one shared event loop.

#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/record.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

using namespace devsim;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

std::vector<Option> AllOptions() {
    std::vector<Option> all = {
        {"--bind", "ADDR", "Address of the ports given without one (default 127.0.0.1).",
         [](const std::string& value, Setup& setup) {
             ToSockaddr(value, 0);
             setup.common.bindAddress = value;
         }},
        {"--ready-file", "FILE",
         "Once every service is set up, write one line per service to FILE (also printed\n"
         "on stdout), in command-line order: \"echo PORT\" or \"bridge PORT LINK\" with the\n"
         "port chosen for port 0; \"connect-echo HOST:PORT\" or \"connect-bridge HOST:PORT\n"
         "LINK\" as given (the pty and LINK exist; the connection may still be on its way);\n"
         "\"udp-echo PORT HOST:DPORT\" or \"udp-bridge PORT HOST:DPORT LINK\" with the bound\n"
         "port and HOST:DPORT as given; \"rich-echo PORT\", \"rich-bridge PORT LINK\",\n"
         "\"cmd-port PORT\" and \"udp-sync PORT\". Written whole (renamed into place),\n"
         "removed at exit.",
         [](const std::string& value, Setup& setup) {
             if (value.empty()) throw std::invalid_argument("empty file name");
             setup.readyFile = value;
         }},
        {"--record", "FILE",
         "Append the record lines (below) to FILE, each written whole at once, so a test can\n"
         "read them while the simulator runs. Without it they go to stderr.",
         [](const std::string& value, Setup& setup) {
             if (value.empty()) throw std::invalid_argument("empty file name");
             setup.recordFile = value;
         }},
    };
    for (auto& o : DataPortOptions()) all.push_back(std::move(o));
    for (auto& o : ConnectOutOptions()) all.push_back(std::move(o));
    for (auto& o : UdpPortOptions()) all.push_back(std::move(o));
    for (auto& o : UdpSyncOptions()) all.push_back(std::move(o));
    for (auto& o : DiscoveryOptions()) all.push_back(std::move(o));
    return all;
}

void PrintHelp(const std::vector<Option>& options) {
    std::cout << "Usage: devsim [--bind ADDR] [--ready-file FILE] SERVICE...\n"
                 "       devsim --help\n\n"
                 "A simulated serial-device server. Listens on 127.0.0.1 unless told otherwise,\n"
                 "or connects out to a 127.x.x.x server (--connect-*), or exchanges UDP datagrams\n"
                 "with a 127.x.x.x peer (--udp-*). PORT 0 lets the system choose. Options may be\n"
                 "repeated; many services share one thread.\n\n";
    for (const Option& o : options) {
        std::cout << "  " << o.name << (o.argName.empty() ? "" : " " + o.argName) << "\n";
        std::string text = o.help;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find('\n', start);
            std::cout << "      " << text.substr(start, end - start) << "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    std::cout << "\nEvents go to stderr, one line each: connections, closes with byte counts,\n"
                 "failed connects and reconnects (\"retrying in N ms\", \"reconnecting in N ms\"),\n"
                 "the first datagram of each UDP sender, totals at exit. A peer that does not read\n"
                 "makes the simulator stop reading its source; nothing is dropped. SIGTERM or\n"
                 "SIGINT closes every socket, removes the links and ends with exit code 0.\n"
                 "Exit code 1: a port could not be opened; 2: a wrong command line (a HOST outside\n"
                 "127.0.0.0/8 included).\n\n"
                 "Record lines, one per event of the line-settings services (PORT is the\n"
                 "service's own port):\n"
                 "  cmd-connect PORT            a client connected to the command port\n"
                 "  cmd PORT LINE               a command line, without LF and a CR before it;\n"
                 "                              bytes outside printable ASCII as \\xHH, \\ as \\\\\n"
                 "  cmd-blank PORT              an empty line (a command is followed by one)\n"
                 "  cmd-overlong PORT           4096 bytes without LF; the connection is closed\n"
                 "  cmd-unterminated PORT TEXT  bytes without LF when the connection ended\n"
                 "  cmd-close PORT WHY          the connection ended (\"end of stream\": by the\n"
                 "                              client)\n"
                 "  udp-sync PORT magic=112233 code=C port=P bps=B parity=Y data=D stop=S\n"
                 "  udp-sync PORT bad N bytes HEX   any other datagram (first 64 bytes, then ...)\n"
                 "  rich PORT bps=B parity=Y data=D stop=S len=L   an in-band header\n"
                 "  rich PORT bad header HEX    an invalid header; the connection is closed\n";
}

// Returns false after printing the problem.
bool Parse(int argc, char** argv, const std::vector<Option>& options, Setup& setup, bool& help) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        std::string value;
        bool hasValue = false;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasValue = true;
        }
        const Option* opt = nullptr;
        for (const Option& o : options)
            if (o.name == arg) opt = &o;
        if (!opt) {
            std::cerr << "devsim: unknown argument \"" << argv[i] << "\" (see devsim --help)\n";
            return false;
        }
        if (!opt->argName.empty() && !hasValue) {
            if (i + 1 >= argc) {
                std::cerr << "devsim: " << arg << " needs " << opt->argName << "\n";
                return false;
            }
            value = argv[++i];
        }
        try {
            opt->apply(value, setup);
        } catch (const std::exception& e) {
            std::cerr << "devsim: " << arg << ": " << e.what() << "\n";
            return false;
        }
    }
    if (setup.modules.empty()) {
        std::cerr << "devsim: nothing to simulate; give at least one port (see devsim --help)\n";
        return false;
    }
    return true;
}

void WriteReadyFile(const std::string& file, const std::vector<std::string>& lines) {
    const std::string temp = file + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const std::string& l : lines) out << l << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + temp);
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) ThrowErrno("rename to " + file);
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away mid-send must end its connection, not the simulator.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<Option> options = AllOptions();
    Setup setup;
    bool help = false;
    if (!Parse(argc, argv, options, setup, help)) return kExitUsage;
    if (help) {
        PrintHelp(options);
        return 0;
    }
    // Hundreds of services need more descriptors than the usual soft limit of 1024.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // A stale file from an earlier run must not tell anyone that this one is ready.
    if (!setup.readyFile.empty()) ::unlink(setup.readyFile.c_str());
    if (!setup.recordFile.empty()) {
        try {
            OpenRecordFile(setup.recordFile);
        } catch (const std::exception& e) {
            Log(std::string("cannot start: ") + e.what());
            return kExitFailure;
        }
    }

    try {
        EventLoop loop;
        std::vector<std::unique_ptr<Module>> modules;
        auto stopAll = [&modules] {
            for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->stop();
        };
        std::vector<std::string> ready;
        try {
            for (const ModuleFactory& make : setup.modules) {
                modules.push_back(make(setup.common));
                modules.back()->start(loop, ready);
            }
            for (const std::string& l : ready) std::cout << l << "\n";
            std::cout.flush();
            if (!setup.readyFile.empty()) WriteReadyFile(setup.readyFile, ready);
        } catch (const std::exception& e) {
            Log(std::string("cannot start: ") + e.what());
            stopAll();
            return kExitFailure;
        }

        const int signo = loop.run();
        Log(std::string("stopping on ") + (signo ? ::strsignal(signo) : "request"));
        stopAll();
        if (!setup.readyFile.empty()) ::unlink(setup.readyFile.c_str());
        return 0;
    } catch (const std::exception& e) {
        Log(e.what());
        return kExitFailure;
    }
}
