// The command port of a device: reads command lines, records them and answers each one as
// the port's reply mode says. Record lines (PORT is the listening port):
//   cmd-connect PORT                a client connected
//   cmd PORT LINE                   a line, without its LF and a CR before it (EscapedLine)
//   cmd-blank PORT                  an empty line (a command is followed by one)
//   cmd-overlong PORT               4096 bytes without LF; the connection is closed
//   cmd-unterminated PORT TEXT      what was left without LF when the client closed
//   cmd-close PORT WHY              the connection ended ("end of stream": the client closed)

#include "tools/devsim/connpath.h"
#include "tools/devsim/record.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace devsim {

namespace {

constexpr size_t kMaxLine = 4096;        // bytes of one line, its LF included
constexpr size_t kMaxReplyField = 16;    // of the id and code an "ok" answer repeats
constexpr size_t kMaxReplyText = 1024;   // of a "text:" answer

class CommandPath : public ConnPath {
public:
    CommandPath(EventLoop& loop, std::string name, std::string port, CommandReply reply)
        : ConnPath(loop, std::move(name)), port_(std::move(port)), reply_(std::move(reply)) {}

    void attach(Fd socket, const std::string& peer, std::function<void()> onClosed) override {
        const int key = socket.get();
        states_[key];
        Record("cmd-connect " + port_);
        ConnPath::attach(std::move(socket), peer, std::move(onClosed));
    }

private:
    struct State {
        std::string line;  // bytes of the line not yet ended by LF
        std::vector<EventLoop::TimerId> late;  // answers still to come
    };

    // Room for every answer that may still be queued: the late ones and one per line read.
    size_t maxReply() const {
        return reply_.kind == CommandReply::Kind::Text ? reply_.text.size() + 2 : 2 * kMaxReplyField + 8;
    }
    size_t freeRoom(const Conn& c) const {
        const size_t reserved = states_.at(c.fd.get()).late.size() * maxReply();
        return c.pending.space() > reserved ? c.pending.space() - reserved : 0;
    }

    bool mayRead(const Conn& c) const override { return freeRoom(c) >= maxReply(); }

    bool readClient(Conn& c) override {
        // Every answered line takes at least two bytes (a character and LF), so a read of this
        // size cannot queue more answers than there is room for.
        char buf[kMaxLine];
        const size_t want = std::min(kMaxLine, 2 * (freeRoom(c) / maxReply()));
        const ssize_t n = ::read(c.fd.get(), buf, want);
        if (!afterRead(c, n)) return false;
        State& s = states_.at(c.fd.get());
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                s.line += buf[i];
                if (s.line.size() < kMaxLine) continue;
                Record("cmd-overlong " + port_);
                s.line.clear();
                close(c, "line too long");
                return false;
            }
            std::string line = std::exchange(s.line, {});
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) {
                Record("cmd-blank " + port_);
                continue;
            }
            Record("cmd " + port_ + " " + EscapedLine(line));
            if (!answer(c, s, line)) return false;
        }
        return flush(c);
    }

    // False when the connection was closed.
    bool answer(Conn& c, State& s, const std::string& line) {
        switch (reply_.kind) {
        case CommandReply::Kind::Ok:
            queue(c, okAnswer(line));
            return true;
        case CommandReply::Kind::Text:
            queue(c, reply_.text + "\r\n");
            return true;
        case CommandReply::Kind::None:
            return true;
        case CommandReply::Kind::Close:
            close(c, "closed after the command");
            return false;
        case CommandReply::Kind::Late: {
            const int key = c.fd.get();
            const std::string text = okAnswer(line);
            auto id = std::make_shared<EventLoop::TimerId>(0);
            *id = loop_.addTimer(std::chrono::milliseconds(reply_.lateMs), [this, key, text, id] {
                auto it = conns_.find(key);
                if (it == conns_.end()) return;
                auto& late = states_.at(key).late;
                late.erase(std::remove(late.begin(), late.end(), *id), late.end());
                queue(*it->second, text);
                flush(*it->second);
                changed();
            });
            s.late.push_back(*id);
            return true;
        }
        }
        return true;
    }

    // "ID;CODE;1;0;" with the first two fields of the command.
    static std::string okAnswer(const std::string& line) {
        const size_t semi = line.find(';');
        const std::string id = line.substr(0, std::min(semi, kMaxReplyField));
        std::string code;
        if (semi != std::string::npos) {
            const std::string rest = line.substr(semi + 1);
            code = rest.substr(0, std::min(rest.find(';'), kMaxReplyField));
        }
        return id + ";" + code + ";1;0;\r\n";
    }

    static void queue(Conn& c, const std::string& text) { c.pending.append(text.data(), text.size()); }

    void closing(Conn& c, const std::string& why) override {
        auto it = states_.find(c.fd.get());
        if (it == states_.end()) return;
        for (EventLoop::TimerId id : it->second.late) loop_.cancelTimer(id);
        if (!it->second.line.empty()) Record("cmd-unterminated " + port_ + " " + EscapedLine(it->second.line));
        Record("cmd-close " + port_ + " " + why);
        states_.erase(it);
    }

    std::string port_;
    CommandReply reply_;
    std::map<int, State> states_;  // by descriptor, as the connections
};

}  // namespace

CommandReply ParseCommandReply(const std::string& value) {
    CommandReply r;
    const std::string head = value.substr(0, value.find(':'));
    const std::string arg = value.size() > head.size() ? value.substr(head.size() + 1) : std::string();
    const bool hasArg = value.size() > head.size();
    if (head == "ok" && !hasArg) r.kind = CommandReply::Kind::Ok;
    else if (head == "none" && !hasArg) r.kind = CommandReply::Kind::None;
    else if (head == "close" && !hasArg) r.kind = CommandReply::Kind::Close;
    else if (head == "late" && hasArg) {
        r.kind = CommandReply::Kind::Late;
        if (arg.empty() || arg.size() > 6 || arg.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("late:MS needs MS from 0 to 999999, got \"" + value + "\"");
        r.lateMs = std::stoi(arg);
    } else if (head == "text" && hasArg) {
        r.kind = CommandReply::Kind::Text;
        if (arg.size() > kMaxReplyText || arg.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("text:STRING takes at most 1024 bytes and no line break");
        r.text = arg;
    } else {
        throw std::invalid_argument("expected ok, none, late:MS, text:STRING or close, got \"" + value + "\"");
    }
    return r;
}

std::unique_ptr<DataPath> MakeCommandPath(EventLoop& loop, const std::string& name, const std::string& port,
                                          CommandReply reply) {
    return std::make_unique<CommandPath>(loop, name, port, std::move(reply));
}

}  // namespace devsim
