// What an HTTP connection tells its owner, as values: the facts of a response head (message
// 102) and of the connection's end (message 104) travel in the message's data block, taken on
// the network thread at the moment the event happened. The owner never reads the connection
// object itself, which the network thread goes on changing (a redirect rewrites its URL, host
// and head).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HttpHeadFacts
{
    uint32_t status = 0;
    bool hasLength = false;   // a Content-Length, or the total of a Content-Range
    uint64_t fileLength = 0;
    uint64_t rangeFirst = 0;  // of a 206 with a Content-Range, else the request's begin
    std::string url;          // the URL this head answers
    std::string host;         // its host
    std::string location;     // a redirect's target, resolved against url (at most 1023 bytes of Location)
    std::string cdnTag;
    std::string serverText;
    uint32_t redirectTotal = 0;
};

struct HttpCloseFacts
{
    uint32_t reason = 0;
    uint32_t param = 0;       // the socket error for socket-level reasons
    uint32_t status = 0;      // of the last complete head, 0 without one
    uint32_t ip = 0;          // server IPv4, network order
    uint32_t redirectTotal = 0;
    std::string host;
    std::string cdnTag;
    std::string serverText;
    std::vector<std::string> proxyAuthenticate;  // the values of the last head's Proxy-Authenticate fields
};

// The data block of the message; Decode gives false (and leaves the record as it was) for a
// block that is not one.
std::string EncodeHeadFacts(const HttpHeadFacts& facts);
bool DecodeHeadFacts(const void* data, uint64_t size, HttpHeadFacts* facts);
std::string EncodeCloseFacts(const HttpCloseFacts& facts);
bool DecodeCloseFacts(const void* data, uint64_t size, HttpCloseFacts* facts);
