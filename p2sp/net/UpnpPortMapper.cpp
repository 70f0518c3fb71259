/*
 * Finds a gateway by multicast search and has it forward ports to this host, then takes the
 * forwards back. MapPort tests the local address, lets Discover run once and asks through
 * AddPortMapping, SoapCall and HttpExchange; removals take the same way down. Discover leaves
 * searchTarget_ and controlUrls_, which the SOAP calls read, so nothing can be mapped before it
 * has succeeded. owned_ lists what may exist at the router and decides what may be deleted. The
 * calls block, and their waits also watch cancel_, which Cancel signals and RemoveAllMappings
 * resets before it starts.
 */
#include "p2sp/net/UpnpPortMapper.h"

#include "p2sp/kernel/EngineLog.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

// Built during static initialisation; the constructor makes just an event, and Winsock is started
// by the operations that need it.
UPnPPortMapper g_UPnPPortMapper;

namespace {

const char kNoRouterText[] = "Can not found a UPnP Router";

// Winsock for the length of one operation of the mapper (the engine's threads may not have
// started it).
class WinsockScope
{
public:
    // Winsock counts its starts per process, so scopes may nest, as when MapPort holds one and
    // Discover opens another.
    WinsockScope()
    {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    // Only a start that succeeded is paired with a cleanup; an extra one would take away a start
    // that belongs to another part of the process.
    ~WinsockScope()
    {
        if (started_)
            WSACleanup();
    }

private:
    bool started_;
};

// A socket with its network event, closed when it goes out of scope.
class EventSocket
{
public:
    // A failure to create either handle is not reported here: Ready must be asked before the
    // socket is used.
    explicit EventSocket(int type)
    {
        s_ = socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
        event_ = WSACreateEvent();
    }
    ~EventSocket()
    {
        if (s_ != INVALID_SOCKET)
            closesocket(s_);
        if (event_ != WSA_INVALID_EVENT)
            WSACloseEvent(event_);
    }
    // A copy would close the same socket and event a second time.
    EventSocket(const EventSocket&) = delete;
    EventSocket& operator=(const EventSocket&) = delete;

    bool Ready() const { return s_ != INVALID_SOCKET && event_ != WSA_INVALID_EVENT; }
    // Non-blocking, with the events asked for signalled on the event.
    bool Select(long events) { return WSAEventSelect(s_, event_, events) == 0; }
    SOCKET Socket() const { return s_; }
    HANDLE Event() const { return event_; }

private:
    SOCKET s_ = INVALID_SOCKET;
    HANDLE event_ = WSA_INVALID_EVENT;
};

// The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
// ms.
DWORD Elapsed(DWORD since)
{
    return GetTickCount() - since;
}

// Gives 0 once the limit is reached, where a plain subtraction would wrap to a nearly endless
// wait.
DWORD Remaining(DWORD since, DWORD limit)
{
    DWORD used = Elapsed(since);
    return used >= limit ? 0 : limit - used;
}

} // namespace

UPnPPortMapper::UPnPPortMapper()
{
    // Stays signalled once cancelled, so that every later wait ends too, until the deletion at
    // shutdown resets it.
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

UPnPPortMapper::~UPnPPortMapper()
{
    if (cancel_)
        CloseHandle(cancel_);
}

// Has to come before the first search. Discover reads the address once, and one that is null or
// not dotted makes that search, and so all later ones, fail.
void UPnPPortMapper::SetSearchAddress(const char* ipv4, uint16_t port)
{
    searchIp_ = ipv4 ? ipv4 : "";
    searchPort_ = port;
}

void UPnPPortMapper::SetLocalAddress(const char* ipv4)
{
    localAddress_ = ipv4 ? ipv4 : "";
    uint32_t address = 0;
    localOctets_ = 0;
    if (UpnpMessages::ParseDottedIPv4(localAddress_, &address)) {
        const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address);
        localOctets_ = static_cast<uint16_t>(octets[0] << 8 | octets[1]);
    }
    // Set even when the address did not parse, so that GetLocalAddress does not repeat the lookup.
    localKnown_ = true;
}

const std::string& UPnPPortMapper::GetLocalAddress()
{
    if (localKnown_)
        return localAddress_;
    WinsockScope winsock;
    char name[256] = {};
    std::string address;
    if (gethostname(name, sizeof name - 1) == 0) {
        // The first address of the host name is taken. With several adapters it need not be the
        // one that faces the router, so mappings use the address HttpExchange reads from its
        // connection instead.
        const hostent* entry = gethostbyname(name);
        if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list &&
            entry->h_addr_list[0]) {
            in_addr first;
            memcpy(&first, entry->h_addr_list[0], 4);
            address = inet_ntoa(first);
        }
    }
    SetLocalAddress(address.c_str());
    return localAddress_;
}

bool UPnPPortMapper::IsBehindRouter()
{
    // Called for its effect on localOctets_, not for the text. An unknown address leaves 0 there,
    // which counts as behind a router, so a mapping is still tried.
    GetLocalAddress();
    return UpnpMessages::IsBehindRouter(static_cast<uint8_t>(localOctets_ >> 8), static_cast<uint8_t>(localOctets_));
}

// Returns at once; an operation under way on another thread ends at its next wait on the event.
void UPnPPortMapper::Cancel()
{
    SetEvent(cancel_);
}

// False means cancelled and nothing else: a timeout also gives true, so callers must check the
// remaining time themselves. cancel_ stands first because the lowest signalled index is reported,
// so a cancel wins over a socket event.
bool UPnPPortMapper::WaitSocket(HANDLE socketEvent, DWORD ms)
{
    HANDLE handles[2] = {cancel_, socketEvent};
    DWORD r = WaitForMultipleObjects(socketEvent ? 2 : 1, handles, FALSE, ms);
    return r != WAIT_OBJECT_0;
}

bool UPnPPortMapper::Discover(int version)
{
    // The search runs once in the life of the mapper. Later calls get its result, whatever version
    // they pass, and a search that failed or was cancelled is not repeated.
    if (discoveryDone_)
        return !controlUrls_.empty();
    discoveryDone_ = true;
    WinsockScope winsock;
    std::vector<std::string> targets = {UpnpMessages::SearchTarget("WANPPPConnection", version),
                                        UpnpMessages::SearchTarget("WANIPConnection", version)};
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(searchPort_);
    uint32_t searchAddress = 0;
    if (!UpnpMessages::ParseDottedIPv4(searchIp_, &searchAddress))
        return false;
    to.sin_addr.s_addr = searchAddress;

    // Declared after winsock, so the socket is closed before Winsock is released.
    EventSocket udp(SOCK_DGRAM);
    if (!udp.Ready() || !udp.Select(FD_READ))
        return false;
    std::vector<char> buffer(kDatagramSize);
    std::vector<std::string> tried;
    for (int pass = 0; pass < kSearchPasses; ++pass) {
        // The requests go out again halfway through, since a datagram can be lost on the way.
        if (pass == 0 || pass == kSearchPasses / 2) {
            for (const std::string& target : targets) {
                std::string request = UpnpMessages::SearchRequest(target);
                sendto(udp.Socket(), request.data(), static_cast<int>(request.size()), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        }
        // The pause between passes waits on cancel_ alone; answers that arrive meanwhile queue in
        // the socket.
        if (WaitForSingleObject(cancel_, kPassWaitMs) == WAIT_OBJECT_0)
            return false;
        sockaddr_in from = {};
        int fromLength = sizeof from;
        // Select made the socket non-blocking, so an empty queue fails at once and the next pass
        // follows. One datagram is read per pass; others stay queued for later passes.
        int n = recvfrom(udp.Socket(), buffer.data(), kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength);
        if (n <= 0)
            continue;
        // Answers that are not the router's, or not for the services searched, are passed over;
        // the search goes on for the rest of its passes.
        std::string location;
        int found = UpnpMessages::TakeSearchAnswer(std::string(buffer.data(), static_cast<size_t>(n)), targets,
                                                   inet_ntoa(from.sin_addr), &location);
        if (found < 0)
            continue;
        // A router may answer for a service that its description then does not hold (one that
        // answers every WAN connection search): each location is read once per service, and
        // the search goes on until one gives a control URL.
        std::string key = targets[static_cast<size_t>(found)] + " " + location;
        bool seen = false;
        for (const std::string& t : tried)
            seen = seen || t == key;
        if (seen)
            continue;
        // Noted before the fetch, so a location that fails is not read again for the same service.
        tried.push_back(key);
        // Must be set before the fetch, which looks for this service in the description. After a
        // success it stays as the service that the SOAP calls name.
        searchTarget_ = targets[static_cast<size_t>(found)];
        locations_.push_back(location);
        if (FetchDescription(location))
            return true;
    }
    return false;
}

bool UPnPPortMapper::FetchDescription(const std::string& location)
{
    UpnpUrl url;
    if (!UpnpMessages::SplitUrl(location, &url))
        return false;
    std::string answer;
    bool sent = false;
    std::string request = UpnpMessages::DescriptionRequest(url);
    if (!HttpExchange(url, [&](const std::string&) { return request; }, kAnswerWaitMs, &answer, &sent) ||
        !UpnpMessages::IsSuccess(answer))
        return false;
    UpnpDescription description;
    bool found = UpnpMessages::ParseDescription(UpnpMessages::AnswerBody(answer), url, searchTarget_, &description);
    // Taken over even when no control URL was found, so these fields describe the last description
    // read.
    friendlyName_ = description.friendlyName;
    modelName_ = description.modelName;
    urlBase_ = description.urlBase;
    for (const std::string& control : description.controlUrls)
        controlUrls_.push_back(control);
    return found;
}

// True means that an answer was received, whatever its status; the caller checks that. *sent turns
// true with the first bytes that leave, so it can be true when the result is false. build is
// called only after the connection stands, because the local address is not known earlier.
bool UPnPPortMapper::HttpExchange(const UpnpUrl& url, const RequestBuilder& build, DWORD answerWaitMs,
                                  std::string* answer, bool* sent)
{
    *sent = false;
    answer->clear();
    uint32_t host = 0;
    // Only a dotted address is accepted; no name is looked up.
    if (!UpnpMessages::ParseDottedIPv4(url.host, &host))
        return false;
    EventSocket tcp(SOCK_STREAM);
    if (!tcp.Ready() || !tcp.Select(FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE))
        return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(url.port);
    to.sin_addr.s_addr = host;
    // On a non-blocking socket connect normally fails with WSAEWOULDBLOCK, which means it is under
    // way.
    bool connected = connect(tcp.Socket(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (!connected && WSAGetLastError() != WSAEWOULDBLOCK)
        return false;

    // Connected once FD_CONNECT came without an error, within the connect wait.
    DWORD start = GetTickCount();
    bool closed = false;
    while (!connected) {
        if (!WaitSocket(tcp.Event(), Remaining(start, kConnectWaitMs)))
            return false;
        // Reading the events also resets the event object; without it the next wait would return
        // at once and the loop would spin.
        WSANETWORKEVENTS events = {};
        if (WSAEnumNetworkEvents(tcp.Socket(), tcp.Event(), &events) != 0)
            return false;
        if (events.lNetworkEvents & FD_CONNECT) {
            if (events.iErrorCode[FD_CONNECT_BIT] != 0)
                return false;
            // A wait that timed out also gets as far as the event check; with no FD_CONNECT there
            // and no time left, the branch below ends the attempt.
            connected = true;
        } else if (Remaining(start, kConnectWaitMs) == 0) {
            return false;
        }
    }

    // The address of this host on the way to the router.
    sockaddr_in local = {};
    int localLength = sizeof local;
    std::string localIp;
    if (getsockname(tcp.Socket(), reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
        localIp = inet_ntoa(local.sin_addr);
    std::string request = build(localIp);

    DWORD sentAt = GetTickCount();
    size_t offset = 0;
    while (offset < request.size()) {
        // May take only part of the request, so offset moves on by what went out. When the send
        // buffer is full, the wait below lasts until the socket is writable again or the time is
        // up.
        int n = send(tcp.Socket(), request.data() + offset, static_cast<int>(request.size() - offset), 0);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            *sent = true;
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK || Remaining(sentAt, kAnswerReadMs) == 0 ||
            !WaitSocket(tcp.Event(), Remaining(sentAt, kAnswerReadMs)))
            return false;
        WSANETWORKEVENTS events = {};
        WSAEnumNetworkEvents(tcp.Socket(), tcp.Event(), &events);
    }

    // The answer must begin within its wait; then it is read to its Content-Length or to the
    // close, within the read time and the size limit.
    sentAt = GetTickCount();
    char buffer[4096];
    for (;;) {
        // Reads before it waits, as data may already be there, and reads until nothing is left,
        // since a read is what lets Winsock signal FD_READ again.
        int n = recv(tcp.Socket(), buffer, sizeof buffer, 0);
        if (n > 0) {
            answer->append(buffer, static_cast<size_t>(n));
            UpnpMessages::AnswerState state = UpnpMessages::CheckAnswer(*answer);
            if (state == UpnpMessages::kAnswerComplete)
                return true;
            if (state == UpnpMessages::kAnswerTooLarge)
                return false;
            continue;
        }
        if (n == 0) {
            closed = true;
            break;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            break;
        // Both limits count from sentAt: the first bytes switch to the read limit but do not
        // restart the clock, so an answer that trickles in cannot prolong the waits without end.
        DWORD limit = answer->empty() ? answerWaitMs : kAnswerReadMs;
        DWORD left = Remaining(sentAt, limit);
        if (left == 0 || !WaitSocket(tcp.Event(), left))
            return false;
        WSANETWORKEVENTS events = {};
        WSAEnumNetworkEvents(tcp.Socket(), tcp.Event(), &events);
        // With FD_READ also set, the next turn of the loop reads the data first and meets the
        // close afterwards.
        if ((events.lNetworkEvents & FD_CLOSE) && !(events.lNetworkEvents & FD_READ)) {
            // Whatever is still buffered comes with the next reads; the close ends the loop.
            int m;
            while ((m = recv(tcp.Socket(), buffer, sizeof buffer, 0)) > 0)
                answer->append(buffer, static_cast<size_t>(m));
            closed = true;
            break;
        }
    }
    // A receive error leaves closed false and fails the exchange. After a close, the end of the
    // connection ends the answer; the size is tested again because the drain above does not limit
    // it.
    return closed && !answer->empty() && answer->size() <= UpnpMessages::kMaxAnswerSize;
}

// Tells two failures apart: refused is set when an answer came without a 2xx status, while an
// exchange that failed leaves it false, because what the router did is then unknown. refused may
// be null.
bool UPnPPortMapper::SoapCall(const char* action, const std::function<std::string(const std::string&)>& arguments,
                              const std::string& controlUrl, DWORD answerWaitMs, bool* sent, bool* refused)
{
    UpnpUrl url;
    *sent = false;
    if (refused)
        *refused = false;
    if (!UpnpMessages::SplitUrl(controlUrl, &url))
        return false;
    std::string target = searchTarget_;
    std::string answer;
    bool ok = HttpExchange(
        url, [&](const std::string& localIp) { return UpnpMessages::SoapRequest(url, target, action, arguments(localIp)); },
        answerWaitMs, &answer, sent);
    bool success = ok && UpnpMessages::IsSuccess(answer);
    if (refused)
        *refused = ok && !success;
    return success;
}

bool UPnPPortMapper::AddPortMapping(uint16_t externalPort, uint16_t internalPort, const std::string& description,
                                    const char* protocol, bool* sent)
{
    auto arguments = [&](const std::string& localIp) {
        // The internal client is the address this connection uses, so the forward leads back to
        // this host. The empty remote host admits any sender.
        return UpnpMessages::Argument("NewRemoteHost", "") +
               UpnpMessages::Argument("NewExternalPort", std::to_string(externalPort)) +
               UpnpMessages::Argument("NewProtocol", protocol) +
               UpnpMessages::Argument("NewInternalPort", std::to_string(internalPort)) +
               UpnpMessages::Argument("NewInternalClient", localIp) + UpnpMessages::Argument("NewEnabled", "1") +
               UpnpMessages::Argument("NewPortMappingDescription", description) +
               UpnpMessages::Argument("NewLeaseDuration", "0");
    };
    bool ok = true;
    *sent = false;
    // A failure at one control URL does not stop the others. If one confirms and another refuses,
    // the result is false but *sent is true, so the caller still records the mapping for deletion.
    for (const std::string& control : controlUrls_) {
        bool wentOut = false;
        bool refused = false;
        if (!SoapCall("AddPortMapping", arguments, control, kAnswerWaitMs, &wentOut, &refused))
            ok = false;
        // A complete refusal (a conflict with another client's mapping, say) made nothing that
        // is ours: deleting that port at shutdown could remove the other client's mapping.
        *sent = *sent || (wentOut && !refused);
    }
    return ok && !controlUrls_.empty();
}

// The router finds a mapping by remote host, external port and protocol, so these must match what
// AddPortMapping sent; the internal port is not needed. This uses its own answer wait and asks
// each control URL even after a failure.
bool UPnPPortMapper::DeletePortMapping(uint16_t externalPort, const char* protocol)
{
    auto arguments = [&](const std::string&) {
        return UpnpMessages::Argument("NewRemoteHost", "") +
               UpnpMessages::Argument("NewExternalPort", std::to_string(externalPort)) +
               UpnpMessages::Argument("NewProtocol", protocol);
    };
    bool ok = true;
    for (const std::string& control : controlUrls_) {
        bool sent = false;
        if (!SoapCall("DeletePortMapping", arguments, control, kDeleteAnswerWaitMs, &sent))
            ok = false;
    }
    return ok && !controlUrls_.empty();
}

// Protocol 0 is TCP and any other value UDP, so records with 1 and 17 on the same port are the
// same mapping.
int UPnPPortMapper::FindOwned(uint16_t externalPort, int protocol) const
{
    for (size_t i = 0; i < owned_.size(); ++i)
        if (owned_[i].externalPort == externalPort && (owned_[i].protocol == 0) == (protocol == 0))
            return static_cast<int>(i);
    return -1;
}

// One entry per external port and protocol: a repeated request adds nothing, and shutdown deletes
// the mapping once.
void UPnPPortMapper::RecordOwned(const PortMappingRecord& record)
{
    if (FindOwned(record.externalPort, record.protocol) < 0)
        owned_.push_back(record);
}

// Without retry a single attempt is made on the wanted port. With it, each failure of any kind
// moves on to a random port, up to kAttempts in all.
int UPnPPortMapper::MapPort(const PortMappingRecord& record, bool retry)
{
    if (!IsBehindRouter()) {
        lastError_ = "You aren't behind a Hardware Firewall or Router";
        return kNotBehindRouter;
    }
    WinsockScope winsock;
    if (controlUrls_.empty() && !Discover(version_)) {
        g_EngineLog.Info(L"Can not found a UPnP Router");
        lastError_ = kNoRouterText;
        return kNoRouter;
    }
    const char* protocol = record.protocol == 0 ? "TCP" : "UDP";
    PortMappingRecord mapping = record;
    // Filled in before the mapping is recorded; RemoveNatPortMapping applies the same rule, so a
    // record with port 0 is found again.
    if (mapping.externalPort == 0)
        mapping.externalPort = mapping.internalPort;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Built anew for each attempt, because it carries the external port being tried.
        std::string description = "TidewellKyv " + record.name + ":" + std::to_string(mapping.externalPort);
        bool sent = false;
        bool ok = AddPortMapping(mapping.externalPort, mapping.internalPort, description, protocol, &sent);
        // A request that went out may have made the mapping even when its answer was lost
        // (late, cut or cancelled): it is deleted at shutdown like one that was confirmed. One
        // the router refused in a complete answer is not.
        if (sent || ok)
            RecordOwned(mapping);
        if (ok) {
            g_EngineLog.Info(L"============addportmap success");
            return kDone;
        }
        if (!retry) {
            g_EngineLog.Info(L"External NAT port in use");
            lastError_ = "External NAT port in use";
            return kAddFailed;
        }
        // With the Microsoft runtime rand() ends at 32767, so the product is at most 2080245762
        // and fits an int. The port lies between 2049 and 65533: 32767 gives 63484 + 2049.
        mapping.externalPort = static_cast<uint16_t>(rand() * 63486 / 32768 + 2049);
    }
    lastError_ = "External NAT port in use: Too many retries";
    return kAddFailed;
}

// Deletes only what owned_ lists. With erase false the entry stays, which lets RemoveAllMappings
// clear the list itself at the end.
int UPnPPortMapper::RemoveNatPortMapping(const PortMappingRecord& record, bool erase)
{
    if (!IsBehindRouter()) {
        lastError_ = "You aren't behind a Hardware Firewall or Router";
        return kNotBehindRouter;
    }
    uint16_t externalPort = record.externalPort ? record.externalPort : record.internalPort;
    // A mapping this mapper never asked for is not touched, and no search starts for it.
    int index = FindOwned(externalPort, record.protocol);
    if (index < 0) {
        lastError_ = "Port mapping not owned by this class";
        return kNotOwned;
    }
    WinsockScope winsock;
    if (controlUrls_.empty() && !Discover(version_)) {
        lastError_ = kNoRouterText;
        return kNoRouter;
    }
    // A failed deletion returns the same code as a missing router, and the entry stays in owned_,
    // so a later call can try again.
    if (!DeletePortMapping(externalPort, record.protocol == 0 ? "TCP" : "UDP")) {
        lastError_ = "Error getting StaticPortMappingCollection";
        return kNoRouter;
    }
    if (erase) {
        index = FindOwned(externalPort, record.protocol);
        if (index >= 0)
            owned_.erase(owned_.begin() + index);
    }
    return kDone;
}

void UPnPPortMapper::RemoveAllMappings()
{
    // Must come first: after a Cancel the event is still signalled and would end the waits of the
    // deletions too.
    ResetEvent(cancel_);
    // The loop runs over a copy, so it does not depend on owned_ staying unchanged during the
    // calls.
    std::vector<PortMappingRecord> copy = owned_;
    for (const PortMappingRecord& record : copy)
        RemoveNatPortMapping(record, false);
    // Cleared whatever the deletions gave: a mapping that could not be deleted is not tried again.
    owned_.clear();
}
