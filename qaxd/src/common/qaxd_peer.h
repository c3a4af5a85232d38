// The one check of a Unix-domain socket's peer: the command socket's clients and the
// event sockets' listener must run as root or as the daemon's own user, or as the one user
// a setting names. Header only, like qaxd_vmid.h: the command server uses it without
// linking the common library.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

// True when the peer of fd may talk to the daemon: its user is allowed_uid when that is
// set (0 or more), else root or the daemon's own user. The peer's user goes to *uid; a
// peer whose credentials cannot be read is refused.
static inline bool qaxd_peer_allowed(int fd, long allowed_uid, long *uid)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = static_cast<long>(cred.uid);
    if (allowed_uid >= 0)
        return *uid == allowed_uid;
    return cred.uid == 0 || cred.uid == geteuid();
}
