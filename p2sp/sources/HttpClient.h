// A handle on one HTTP connection for owners that wait on a notify event instead of task-manager
// messages (the torrent fetch of a task, the proxy probe, the PAC download, the statistics
// uploader). Usable from any thread; each call posts a command to the network thread, which
// owns the connection. What the connection tells (state, status, length, kept body, close
// reason, the values of the head fields named with Watch) is copied into the handle's result
// record under its lock before the notify event is set; Result() copies it out.
//
//   HttpClient client;
//   client.Watch("Proxy-Authenticate");
//   HttpOpenRequest open;  open.url = L"http://..."; open.taskId = 0;
//   client.Open(open, event);     // cid 0: the handle takes one of its own
//   client.Connect();             // then, once Result().state is 3 (connected):
//   client.Send(0, 0, true);      // the whole body, kept in the record
//   ... WaitForSingleObject(event, ...); HttpClientResult r = client.Result(); ...
//   client.Close();               // also done by the destructor; harmless when closed
//
// With a task id the connection also posts messages 101-104 to that task as usual.
#pragma once

#include "p2sp/sources/HttpConnectionTable.h"
#include "p2sp/sources/HttpResultBox.h"

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class HttpClient
{
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A head field whose values the result record carries (before Open).
    void Watch(const std::string& field);
    // 1 when posted. A cid of 0 in the request: the handle allocates one and releases it at
    // Close. notify (may be null) is set after every change of the record.
    int Open(HttpOpenRequest request, HANDLE notify);
    int Connect(uint32_t ip = 0);
    int Send(uint64_t begin, uint64_t end, bool keepBody);
    int Post(const std::vector<std::pair<std::string, std::string>>& fields);
    void Close();

    bool IsOpen() const { return cid_ != 0; }
    CID Cid() const { return cid_; }
    HttpClientResult Result() const;
    // A value of the watched field that begins with prefix (case-insensitive).
    bool HasFieldValue(const char* field, const char* prefix) const;

private:
    std::shared_ptr<HttpResultBox> box_;
    std::vector<std::string> watched_;
    CID cid_ = 0;
    bool ownCid_ = false;
};
