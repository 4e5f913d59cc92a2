/*
 * Keeps the list of connected peers for several threads, with a generation number that changes on
 * every add or removal so that a holder of a snapshot can tell it is outdated. Snapshots share
 * ownership, and a socket is closed when its last holder releases the peer.
 */
#include "transport/slavepeers.h"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {

TSlavePeer::~TSlavePeer() {
    if (sock_ >= 0) ::close(sock_);
}

bool TSlavePeers::Add(int sock) {
    auto peer = std::make_shared<TSlavePeer>(sock);
    std::lock_guard lock(mu_);
    peers_.push_back(std::move(peer));
    ++generation_;
    // True for the first peer after an unserved spell: the caller must then start serving. Later
    // peers get false.
    const bool start = !served_;
    served_ = true;
    return start;
}

std::vector<TSlavePeerPtr> TSlavePeers::Snapshot(uint64_t& generation) const {
    std::lock_guard lock(mu_);
    generation = generation_;
    return peers_;
}

uint64_t TSlavePeers::Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

void TSlavePeers::Drop(const TSlavePeerPtr& peer) {
    std::lock_guard lock(mu_);
    auto it = std::find(peers_.begin(), peers_.end(), peer);
    if (it == peers_.end()) return;
    // Wakes whoever waits on the socket; the descriptor stays until the last holder lets go.
    ::shutdown(peer->Socket(), SHUT_RDWR);
    peers_.erase(it);
    ++generation_;
}

void TSlavePeers::DropAll() {
    std::lock_guard lock(mu_);
    for (const auto& p : peers_) ::shutdown(p->Socket(), SHUT_RDWR);
    peers_.clear();
    ++generation_;
}

size_t TSlavePeers::Count() const {
    std::lock_guard lock(mu_);
    return peers_.size();
}

// Testing and clearing under one lock means a concurrent Add is either seen here or returns true,
// so no peer is left unserved.
bool TSlavePeers::ServedOut() {
    std::lock_guard lock(mu_);
    if (!peers_.empty()) return false;
    served_ = false;
    return true;
}

void TSlavePeers::SetUnserved() {
    std::lock_guard lock(mu_);
    served_ = false;
}

}  // namespace zelk
