// SPDX-License-Identifier: MIT
/* The minimal C time-reply server and client that the program's listener and
 * connection test are measured against: plain blocking POSIX calls and nothing
 * else. */
#ifndef VELMORA_BENCH_REFERENCE_TIME_H
#define VELMORA_BENCH_REFERENCE_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket listening on 127.0.0.1:port (0: any free port) with backlog 5, or -1. */
int reference_listen(uint16_t port);

/* Accepts, sends four bytes of time and closes, until accept fails with anything
 * but a failure of the pending connection (for example when the socket is shut
 * down). */
void reference_serve(int listen_fd);

/* Connects to 127.0.0.1:port, waits at most 3000 ms until readable, receives at
 * most four bytes and closes. Returns the byte count, or -1. */
int reference_ask_time(uint16_t port, uint32_t *seconds);

#ifdef __cplusplus
}
#endif

#endif
