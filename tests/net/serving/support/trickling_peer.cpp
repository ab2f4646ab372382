#include "trickling_peer.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <vector>

namespace orvane::test {

TricklingPeer::TricklingPeer(std::chrono::milliseconds pause, size_t share, bool smallBuffers) {
    if (smallBuffers) {
        setSmallBuffers(pair_.near.fd());
        setSmallBuffers(pair_.far.fd());
    }
    reader_ = std::thread([this, pause, share] {
        using namespace std::chrono_literals;
        std::vector<char> buffer(share);
        while (!stop_) {
            // A share larger than the small receive buffer is taken in several reads.
            for (size_t taken = 0; taken < share;) {
                const ssize_t got = ::recv(pair_.far.fd(), buffer.data(), share - taken, MSG_DONTWAIT);
                if (got <= 0) break;
                taken += static_cast<size_t>(got);
                read_ += static_cast<size_t>(got);
            }
            // Short steps, so that leave() does not wait out a whole pause.
            for (auto waited = 0ms; waited < pause && !stop_; waited += 10ms) std::this_thread::sleep_for(10ms);
        }
    });
}

bool TricklingPeer::anythingArrived() const {
    if (read_ > 0) return true;
    int queued = 0;
    return ::ioctl(pair_.far.fd(), FIONREAD, &queued) == 0 && queued > 0;
}

void TricklingPeer::leave() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    pair_.far.reset();
}

}  // namespace orvane::test
