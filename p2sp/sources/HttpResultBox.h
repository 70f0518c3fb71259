// What an HttpClient's connection tells its owner, as values: the network thread copies them in
// under the lock before it sets the owner's notify event (or posts the matching message), the
// owner copies them out under the same lock. Nothing in it points into the connection.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct HttpClientResult
{
    uint32_t state = 7;          // HttpConnection::State; 7 closed (also before the open)
    uint32_t status = 0;         // of the last complete head
    bool hasLength = false;      // a Content-Length, or the total of a Content-Range
    uint64_t length = 0;
    uint64_t bodyBytes = 0;      // of the current request
    bool bodyComplete = false;   // every byte the head announced came
    std::string body;            // a kept body, as far as it came
    uint32_t closeReason = 0;    // 0 until the connection ended with a reason
    uint32_t closeParam = 0;
    uint32_t ip = 0;             // server IPv4, network order
    std::string url;             // the URL asked last (after redirects)
    std::string location;        // the last redirect's target, resolved
    // The values of the head fields the owner named, in the order of the head.
    std::vector<std::pair<std::string, std::string>> fields;
    uint32_t events = 0;         // how many times the record changed
};

struct HttpResultBox
{
    std::mutex lock;
    HttpClientResult result;
    std::vector<std::string> watched;  // field names, fixed before the open
    HANDLE notify = nullptr;           // the owner's; set after each change
};
