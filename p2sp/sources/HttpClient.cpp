/*
 * Drives one HTTP connection through HttpConnectionTable by its id; cid_ 0 means closed, and
 * Connect, Send and Post then return 0 without reaching the table. Answers come back in box_, a
 * record shared with the connection.
 */
#include "p2sp/sources/HttpClient.h"

#include <cstring>

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() { Close(); }

void HttpClient::Watch(const std::string& field) { watched_.push_back(field); }

int HttpClient::Open(HttpOpenRequest request, HANDLE notify)
{
    Close();
    // A new record for each Open keeps late writes for the previous connection out of this one's
    // Result().
    box_ = std::make_shared<HttpResultBox>();
    // The names are copied here, so a later Watch counts only from the next Open.
    box_->watched = watched_;
    box_->notify = notify;
    ownCid_ = request.cid == 0;
    if (ownCid_)
        request.cid = g_ConnIds.Allocate(CID_KIND_HTTP);
    cid_ = request.cid;
    request.result = box_;
    if (!HttpConnectionTable::Open(request)) {
        // cid_ is already set, so this also releases an id allocated above.
        Close();
        return 0;
    }
    return 1;
}

int HttpClient::Connect(uint32_t ip) { return cid_ ? HttpConnectionTable::Connect(cid_, ip) : 0; }

int HttpClient::Send(uint64_t begin, uint64_t end, bool keepBody)
{
    return cid_ ? HttpConnectionTable::SendRange(cid_, begin, end, keepBody) : 0;
}

int HttpClient::Post(const std::vector<std::pair<std::string, std::string>>& fields)
{
    return cid_ ? HttpConnectionTable::Post(cid_, fields) : 0;
}

void HttpClient::Close()
{
    if (!cid_)
        return;
    HttpConnectionTable::Close(cid_);
    if (ownCid_)
        g_ConnIds.Release(cid_);
    // box_ stays, so Result() still answers after Close.
    cid_ = 0;
    ownCid_ = false;
}

HttpClientResult HttpClient::Result() const
{
    if (!box_)
        return HttpClientResult();
    std::lock_guard<std::mutex> hold(box_->lock);
    return box_->result;
}

bool HttpClient::HasFieldValue(const char* field, const char* prefix) const
{
    HttpClientResult r = Result();
    // An empty prefix matches any value of the field; "ntlm" matches "NTLM abc".
    size_t n = strlen(prefix);
    for (const auto& f : r.fields)
        if (_stricmp(f.first.c_str(), field) == 0 && f.second.size() >= n && _strnicmp(f.second.c_str(), prefix, n) == 0)
            return true;
    return false;
}
