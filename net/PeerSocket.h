// The options every peer socket carries, inbound and outbound: no Nagle
// delay, keep-alive probes that find a dead peer within about 30 s, a 10 s
// receive time-out (what lets a connection loop wake on a silent peer) and a
// 30 s send time-out (what bounds a blocking connect). Failures of these
// calls are ignored: a socket without them still works, only less promptly.
#pragma once

// TCP_NODELAY on.
void enableTcpNoDelay(int socket);

// SO_KEEPALIVE on, receive time-out 10 s, send time-out 30 s, TCP_KEEPIDLE
// 10 s, TCP_KEEPINTVL 5 s, TCP_KEEPCNT 4.
void enableTcpKeepAlive(int socket);

// The reason to report for a blocking connect that failed with `error`: a
// connect cut short by the socket's send time-out leaves EINPROGRESS (or
// EAGAIN), which is said as the time-out it is.
[[nodiscard]] int connectFailureReason(int error) noexcept;
