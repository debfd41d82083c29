// QuillmontDXRkill: asks the running push-scan daemon to stop.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "stopreq.h"

int main()
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "cannot create communication socket (%s)\n", strerror(errno));
        return 1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", KILL_SOCKET_PATH);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        fprintf(stderr, "cannot connect to the server (%s) \n", strerror(e));
        close(s);
        // Only a file nobody listens on is stale; a live daemon's socket
        // must stay, or that daemon could never be reached again.
        if (e == ECONNREFUSED)
            unlink(KILL_SOCKET_PATH);
        return 1;
    }
    // The daemon obeys only its own user and root and answers nothing, so
    // the refusal is told here, from the daemon's credentials.
    struct ucred cred;
    socklen_t credLen = sizeof cred;
    uid_t me = geteuid();
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0 && me != 0 && cred.uid != me) {
        fprintf(stderr, "stop request refused: the daemon runs as another user\n");
        close(s);
        return 1;
    }
    char msg[KILL_MESSAGE_SEND_SIZE];
    memset(msg, 0, sizeof msg);
    memcpy(msg, KILL_MESSAGE, KILL_MESSAGE_LEN);
    fprintf(stderr, "%s \n", KILL_MESSAGE);
    // The daemon answers nothing; a closed connection must not kill the tool.
    (void)!send(s, msg, sizeof msg, MSG_NOSIGNAL);
    close(s);
    unlink(KILL_SOCKET_PATH);
    return 0;
}
