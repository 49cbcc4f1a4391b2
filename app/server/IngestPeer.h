// Who is on the other end of an accepted loopback TCP connection. The ingest port
// takes commands that change the password, start a share and offer files, so only
// processes of the app's own user may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

// The owner uid of the socket whose local end is `local` and remote end `remote`, as
// found in a /proc/net/tcp or /proc/net/tcp6 table. Addresses are in the table's own
// hex form ("0100007F:24CB").
std::optional<uint32_t> procTcpOwner(std::string_view table, std::string_view local,
                                     std::string_view remote);

// A socket address in that hex form, for the table that lists its family; empty for
// other families.
std::string procTcpAddress(const sockaddr* addr);

// The uid that owns the peer socket of an accepted connection, when it can be found.
std::optional<uint32_t> ingestPeerUid(int fd);

// True only when the peer was found and runs as this process's effective user.
bool ingestPeerIsOwnUser(int fd);
