// The engine-wide tracker client and the shared UDP port it owns, bound to the rest of the
// engine: the task manager's queue, the name lookups, NAT detection and the listeners. The
// engine's Init, Login and Uninit call the three steps below.
#pragma once

#include "p2sp/sources/TrackerClient.h"

extern TrackerClient g_TrackerClient;

namespace PeerServices
{
// Binds the client's seams and the detection's and listeners' login hooks, makes a new peer id,
// picks the LAN address and makes the client the sink of its UDP socket. Sends nothing.
bool Init();
// Starts NAT detection with the login flag; when it ends (network thread) the listeners open,
// the shared UDP port opens on the listening port and the first login is queued.
void StartLogin();
// The logout datagram, then the channel and the listening sockets closed (operation 8 on the
// network thread) and the UDP socket closed. Harmless when nothing was started.
bool Uninit();
} // namespace PeerServices
