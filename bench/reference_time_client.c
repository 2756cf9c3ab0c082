// SPDX-License-Identifier: MIT
#include "reference_time.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

// Connects on loopback, waits up to 3000 ms for the reply to become readable and takes a single
// recv, so a reply split across segments returns fewer than four bytes.
int reference_ask_time(uint16_t port, uint32_t *seconds)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // count stays -1 when connect fails or poll times out, and the socket is closed once below on
    // every path.
    int count = -1;
    if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 3000) == 1)
            count = (int)recv(fd, seconds, sizeof *seconds, 0);
    }
    close(fd);
    return count;
}
