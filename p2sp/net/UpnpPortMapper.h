// UPnPPortMapper: asks the Internet gateway device of the local network to forward a port of
// the router to this host, and deletes at shutdown every mapping it asked for. It finds the
// router with an SSDP search, reads its device description and talks SOAP to the router's WAN
// connection service. All of it blocks, with plain Winsock calls, on the thread that calls it
// (the UPnP thread, and at shutdown the thread of Uninit); Cancel may come from any thread.
#pragma once

#include "p2sp/net/UpnpMessages.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct PortMappingRecord
{
    uint16_t internalPort = 0;
    uint16_t externalPort = 0;  // 0: the same as the internal port
    int protocol = 0;           // 0 TCP, otherwise UDP
    std::string name;
};

class UPnPPortMapper
{
public:
    enum Result
    {
        kDone = 0,
        kNoRouter = 1,        // no router found, or the deletion failed
        kNotOwned = 2,        // deletion of a mapping this mapper did not ask for
        kAddFailed = 3,
        kNotBehindRouter = 4,
    };

    static constexpr int kSearchPasses = 200;
    static constexpr DWORD kPassWaitMs = 10;
    static constexpr DWORD kConnectWaitMs = 20;
    static constexpr DWORD kAnswerWaitMs = 200;
    // A deletion waits longer for its first byte: a lost one would leave the mapping behind.
    static constexpr DWORD kDeleteAnswerWaitMs = 2000;
    // Once an answer has begun it is read to its end, within this time from the request.
    static constexpr DWORD kAnswerReadMs = 2000;
    static constexpr int kDatagramSize = 10240;
    static constexpr int kAttempts = 3;

    UPnPPortMapper();
    ~UPnPPortMapper();
    UPnPPortMapper(const UPnPPortMapper&) = delete;
    UPnPPortMapper& operator=(const UPnPPortMapper&) = delete;

    int MapPort(const PortMappingRecord& record, bool retry);
    // With erase set the record leaves the owned list once deleted.
    int RemoveNatPortMapping(const PortMappingRecord& record, bool erase);
    // Deletes every owned mapping (a cancel left from before does not cut it short) and
    // forgets them.
    void RemoveAllMappings();
    // Every wait of the mapper ends at once and the operation in progress fails.
    void Cancel();

    // Where the search goes (239.255.255.250:1900 unless set) and this host's address as the
    // router check sees it (the host name's first IPv4 address unless set).
    void SetSearchAddress(const char* ipv4, uint16_t port);
    void SetLocalAddress(const char* ipv4);

    bool Discover(int version);
    const std::string& GetLocalAddress();
    bool IsBehindRouter();

    const std::string& LastError() const { return lastError_; }
    const std::string& SearchTarget() const { return searchTarget_; }
    const std::vector<std::string>& Locations() const { return locations_; }
    const std::string& UrlBase() const { return urlBase_; }
    const std::vector<std::string>& ControlUrls() const { return controlUrls_; }
    const std::string& FriendlyName() const { return friendlyName_; }
    const std::string& ModelName() const { return modelName_; }
    const std::vector<PortMappingRecord>& OwnedMappings() const { return owned_; }

private:
    // Builds the request once the connection stands, from the local address of that connection.
    using RequestBuilder = std::function<std::string(const std::string& localIp)>;

    bool FetchDescription(const std::string& location);
    // One request and its answer on a connection of its own; sent tells whether any of the
    // request went out. The answer must begin within answerWaitMs.
    bool HttpExchange(const UpnpUrl& url, const RequestBuilder& build, DWORD answerWaitMs, std::string* answer,
                      bool* sent);
    bool SoapCall(const char* action, const std::function<std::string(const std::string&)>& arguments,
                  const std::string& controlUrl, DWORD answerWaitMs, bool* sent, bool* refused = nullptr);
    bool AddPortMapping(uint16_t externalPort, uint16_t internalPort, const std::string& description,
                        const char* protocol, bool* sent);
    bool DeletePortMapping(uint16_t externalPort, const char* protocol);
    // Waits for the cancel event or the socket's event: false when cancelled.
    bool WaitSocket(HANDLE socketEvent, DWORD ms);
    void RecordOwned(const PortMappingRecord& record);
    int FindOwned(uint16_t externalPort, int protocol) const;

    std::string searchTarget_;
    std::vector<std::string> locations_;
    std::string urlBase_;
    std::vector<std::string> controlUrls_;
    std::string friendlyName_;
    std::string modelName_;
    int version_ = 1;
    std::vector<PortMappingRecord> owned_;
    std::string localAddress_;
    uint16_t localOctets_ = 0;  // first octet in the high byte
    bool localKnown_ = false;
    std::string lastError_;
    bool discoveryDone_ = false;
    HANDLE cancel_ = nullptr;
    std::string searchIp_ = "239.255.255.250";
    uint16_t searchPort_ = 1900;
};

// The engine's port mapper: the UPnP thread maps the listening port through it, and Uninit
// deletes what it mapped.
extern UPnPPortMapper g_UPnPPortMapper;
