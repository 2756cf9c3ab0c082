// SPDX-License-Identifier: MIT
#include "reference_time.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int reference_listen(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in
    // TIME_WAIT; its result is ignored, so a failure only loses that.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which callers read back with getsockname.
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void reference_serve(int listen_fd)
{
    for (;;) {
        int fd = accept(listen_fd, NULL, NULL);
        if (fd < 0) {
            // These errors concern only the one pending connection, so the loop keeps accepting;
            // any other error, such as after a shutdown of listen_fd, ends the loop.
            if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO)
                continue;
            return;
        }
        // time is cut to 32 bits and sent in host byte order, and the send result is ignored.
        uint32_t now = (uint32_t)time(NULL);
        send(fd, &now, sizeof now, MSG_NOSIGNAL);
        close(fd);
    }
}
