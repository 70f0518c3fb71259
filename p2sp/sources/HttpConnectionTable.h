// The HTTP connections of the engine by CID, on the network thread only. Owners on other
// threads (TaskScheduler's HTTP source managers and torrent fetches, the HttpClient handles)
// hold CIDs and post commands here as values; the network thread creates, drives and deletes
// the connection, and everything it tells comes up as messages 101-104 (or in the result
// record of an HttpClient). A command for a CID that is not (or no longer) open does nothing.
#pragma once

#include "p2sp/kernel/ConnIdRegistry.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class HttpConnection;
struct HttpResultBox;

// Everything a connection needs to be opened.
struct HttpOpenRequest
{
    std::wstring url;
    uint64_t expectedSize = 0;
    uint32_t taskId = 0;      // where messages 101-104 go
    CID cid = 0;
    // The proxy (type 0: none; 1 HTTP, 2 SOCKS) and its authentication (1 Basic, 2 NTLM,
    // 3 Negotiate).
    uint32_t proxyType = 0;
    uint32_t authType = 0;
    std::wstring proxyHost;
    uint32_t proxyPort = 0;
    std::wstring proxyUser;
    std::wstring proxyPassword;
    // Time-outs in ms (0: none); without them the connection keeps its defaults.
    bool setTimeouts = false;
    uint32_t connectMs = 0;
    uint32_t sendMs = 0;
    uint32_t receiveMs = 0;
    std::wstring userAgent;   // empty: the default
    std::wstring referer;     // empty: none
    bool followRedirects = true;
    uint64_t keepBodyLimit = 0x100000;
    // An HttpClient's result record and notify event (none for the task's connections).
    std::shared_ptr<HttpResultBox> result;
};

class HttpConnectionTable
{
public:
    // Any thread: 1 when the command was posted, 0 when the network thread is not there.
    static int Open(const HttpOpenRequest& request);
    static int Connect(CID cid, uint32_t ip);
    // Starts a request from begin (to end, as in the request's Range rules); keepBody keeps the
    // body for the result record instead of posting it as data messages; stop: where the body
    // stops for the owner (absolute, exclusive; ~0 none), as SetRangeEnd; size: the file's size
    // once the owner knows it (for a connection opened before, 0 to leave it).
    // parts: a task's download, asked for in parts on the piece map's grid (also while the size
    // is not known yet), whose read mark is kept for ReadMark.
    static int SendRange(CID cid, uint64_t begin, uint64_t end, bool keepBody, uint64_t stop = ~0ull,
                         uint64_t size = 0, bool parts = false);
    static int Post(CID cid, const std::vector<std::pair<std::string, std::string>>& fields);
    // Where the running request's body stops for its owner (absolute, exclusive). For a
    // connection with a read mark the end also waits in the table (see ClaimCut), so that the
    // connection meets it at its next read or request even before this command arrives.
    static int SetRangeEnd(CID cid, uint64_t end);
    // Ends and deletes the connection without a close message.
    static int Close(CID cid);

    // Any thread: the read mark of a download connection (HttpConnection::ReadMark), 0 when it
    // has none. The network thread publishes it as the connection reads and asks.
    static uint64_t ReadMark(CID cid);
    static void PublishMark(CID cid, uint64_t mark);
    static void ForgetMark(CID cid);

    // Any thread (the owner's): ends a download connection's range at `at` unless its read mark
    // has passed it. Returns `at` when the cut holds: it waits here for the connection, which
    // takes it before it asks its server for anything more, whatever the network thread's queue
    // holds. Otherwise returns the mark, where a split may begin instead. A connection without a
    // mark (not asking in parts) takes its ends from the posted SetRangeEnd only.
    static uint64_t ClaimCut(CID cid, uint64_t at);
    // Network thread: publishes the connection's mark unless an end set by its owner waits for
    // it; then nothing is published and the end is handed over with its number (ends count up
    // per connection, the latest holds): the connection applies it and publishes again.
    static bool SettleMark(CID cid, uint64_t mark, uint64_t* end, uint32_t* number);

    // Network thread only.
    static HttpConnection* Find(CID cid);
    static size_t Count();
    // Deletes every connection (the network thread's stop).
    static void CloseAll();
};
