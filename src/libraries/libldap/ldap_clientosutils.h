// Operating-system helpers of the connection layer: socket modes, closing, the local port of a
// socket for traces, and the name-service calls, which run under the second environment lock
// (shared: look-ups never wait for one another).
#ifndef KORV_LDAP_CLIENTOSUTILS_H
#define KORV_LDAP_CLIENTOSUTILS_H

#include "ldap_int.h"

#include <netdb.h>
#include <sys/socket.h>

// Switch the descriptor's non-blocking flag on or off, keeping its other flags: 0 or errno.
int set_socket_nb_sd(int sd);
int set_socket_blocking_sd(int sd);
int set_socket_nb(struct Sockbuf *sb);
// The descriptor's status flags, or 0 when they cannot be read.
int get_socket_flags_sd(int sd);
// Shut the socket down in both directions, then close it.
void close_socket(int sd);
void close_connection(struct Sockbuf *sb);
// Waits until sd is ready for `events` (POLLIN, POLLOUT) or the time-out passes (null: no
// limit); an interrupted wait goes on for the time left. poll has no limit on the descriptor's
// number. > 0 ready (or in error: the next read, write or SO_ERROR tells), 0 timed out, -1
// failed with errno set.
int ldap_poll_sd(int sd, short events, const struct timeval *timeout);
// The local port of sd, or -1 (traced) when getsockname fails.
int get_local_port(int sd);
// getaddrinfo as the library and its tools use it: under the second environment lock, taken
// shared, so that look-ups run side by side and only a change of the environment waits for them;
// an address literal converted without the resolver; the look-up of a name bounded by timeout
// (null: no limit). getaddrinfo's code; *why says how it ended: with the resolver's answer, with
// EAI_AGAIN and errno ETIMEDOUT when the time-out passed first (the look-up goes on in the
// resolver's thread and is released when it ends), or with EAI_SYSTEM when the lock could not be
// taken. *res is released with freeaddrinfo.
enum { NUV_RESOLVE_ANSWERED = 0, NUV_RESOLVE_TIMED_OUT = 1, NUV_RESOLVE_LOCK_FAILED = 2 };
int nuv_resolve(const char *name, const char *service, const struct addrinfo *hints,
                const struct timeval *timeout, struct addrinfo **res, int *why);
// Resolves host and port into *res (released with freeaddrinfo): 0, 81, 90 or 129.
int nuv_getaddrinfo(const char *host, int port, struct addrinfo **res);
// The same, bounded by timeout (null: no limit): 81 with errno ETIMEDOUT when it passes first.
int nuv_getaddrinfo_timed(const char *host, int port, const struct timeval *timeout,
                          struct addrinfo **res);
// Waits until every look-up left running by a bounded call has ended; the caller holds the second
// environment lock exclusively.
void nuv_getaddrinfo_drain(void);
// Host and service names of an address; the strings are the caller's (free): 0, 1, 89 or 90.
int nuv_getnameinfo(const struct sockaddr *addr, socklen_t len, char **host, char **service);
// One 1024-byte block holding the host entry and its data; the block is the caller's (free).
// 0, 90, 89 or the resolver's error.
int nuv_gethostbyname(const char *name, char **block, int *size);
int nuv_gethostbyaddr(const void *addr, int len, int family, char **block, int *size);
// The size of one block holding a deep copy of he, and the copy itself (0, or 1 for null) into
// a pointer-aligned block of that size.
int calcHostentSize(const struct hostent *he);
int copyHostent(const struct hostent *he, char *dest);
// 1 when a stream socket can be bound to port on the wildcard address.
int can_bind_to_port(int port);

#endif
