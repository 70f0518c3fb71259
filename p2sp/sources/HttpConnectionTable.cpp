/*
 * Carries commands from the owners' threads to the network thread: each is packed by value into a
 * closure, posted through g_AsyncNetwork, and finds its connection by CID only when it runs, so
 * one that is gone by then is skipped. The connection table itself therefore needs no lock. Read
 * marks and waiting range ends are the state both sides touch directly, under g_markLock. A
 * connection gets its entry there from PublishMark or SettleMark, ClaimCut tests against it, and
 * Retire drops it.
 */
#include "p2sp/sources/HttpConnectionTable.h"

#include "p2sp/kernel/EngineLog.h"
#include "p2sp/net/AsyncNetwork.h"
#include "p2sp/sources/HttpConnection.h"

#include <map>
#include <mutex>

namespace {

using Table = std::map<CID, std::unique_ptr<HttpConnection>>;

// Touched on the network thread only.
Table& Live()
{
    static Table table;
    return table;
}

// Read marks: written on the network thread, read by the owners' threads, values only; with
// each, the latest end its owner set that the connection has not taken yet.
struct MarkEntry
{
    uint64_t mark = 0;
    uint64_t end = 0;
    uint32_t number = 0;   // of the latest end set (counts up)
    bool waiting = false;  // the connection has not taken it yet
};
std::mutex g_markLock;
std::map<CID, MarkEntry> g_marks;

// Under g_markLock: the number of the owner's end `end` for the connection of `entry`, the
// waiting one when it is that end, else a new one that waits.
uint32_t NumberEndLocked(MarkEntry& entry, uint64_t end)
{
    // With 500 waiting as number 3, setting 500 again keeps number 3, while 400 replaces it as
    // number 4. Once the connection has taken 500, setting 500 again counts as a new end.
    if (!(entry.waiting && entry.end == end)) {
        entry.end = end;
        entry.waiting = true;
        ++entry.number;
    }
    return entry.number;
}

void Retire(Table::iterator it)
{
    // Ownership leaves the table before the erase, so the entry is already gone when the
    // connection's own Retire runs. The key is read before the erase too, since that ends the
    // iterator.
    std::unique_ptr<HttpConnection> conn = std::move(it->second);
    HttpConnectionTable::ForgetMark(it->first);
    Live().erase(it);
    conn->Retire();
}

void OpenOnNetwork(const HttpOpenRequest& q)
{
    static bool hooked = false;
    if (!hooked) {
        g_AsyncNetwork.AddStopHook(&HttpConnectionTable::CloseAll);
        hooked = true;
    }
    // A CID that is still in the table gives up its old connection first, so one CID stands for
    // one connection.
    auto it = Live().find(q.cid);
    if (it != Live().end())
        Retire(it);
    std::unique_ptr<HttpConnection> conn(new (std::nothrow) HttpConnection());
    if (!conn) {
        g_EngineLog.Error(L"[%d.%3d] no memory for the connection", static_cast<int>(q.taskId), static_cast<int>(q.cid));
        return;
    }
    // The reference stays good after the move, which hands over the pointer and not the object.
    // The failing returns below leave the entry in the table until Close or CloseAll takes it out.
    HttpConnection& c = *conn;
    Live()[q.cid] = std::move(conn);
    if (q.result)
        c.SetResultSink(q.result);
    if (!q.userAgent.empty())
        c.SetUserAgent(q.userAgent);
    if (!q.referer.empty())
        c.SetReferer(q.referer);
    c.SetFollowRedirects(q.followRedirects ? 1 : 0);
    c.SetKeepBodyLimit(q.keepBodyLimit);
    if (q.proxyType != 0 &&
        !c.SetProxy(q.proxyType, q.authType, q.proxyHost, q.proxyPort, q.proxyUser, q.proxyPassword)) {
        c.FailOpen(q.taskId, q.cid, HTTP_ERR_POST);
        return;
    }
    if (!c.Open(q.url, q.expectedSize, q.taskId, q.cid))
        return;  // closed with its reason (message 104)
    if (q.setTimeouts)
        c.SetTimeouts(q.connectMs, q.sendMs, q.receiveMs);
}

template <typename F> int OnNetwork(CID cid, F action)
{
    return g_AsyncNetwork.PostCall([cid, action]() {
        if (HttpConnection* c = HttpConnectionTable::Find(cid))
            action(*c);
    });
}

} // namespace

int HttpConnectionTable::Open(const HttpOpenRequest& request)
{
    return g_AsyncNetwork.PostCall([request]() { OpenOnNetwork(request); });
}

int HttpConnectionTable::Connect(CID cid, uint32_t ip)
{
    return OnNetwork(cid, [ip](HttpConnection& c) { c.Connect(ip); });
}

int HttpConnectionTable::SendRange(CID cid, uint64_t begin, uint64_t end, bool keepBody, uint64_t stop,
                                   uint64_t size, bool parts)
{
    return OnNetwork(cid, [begin, end, keepBody, stop, size, parts](HttpConnection& c) {
        if (size != 0)
            c.SetExpectedSize(size);
        c.SetGridParts(parts);
        c.SendRequest(begin, end, keepBody ? 1 : 0, stop);
    });
}

int HttpConnectionTable::Post(CID cid, const std::vector<std::pair<std::string, std::string>>& fields)
{
    return OnNetwork(cid, [fields](HttpConnection& c) { c.Post(fields); });
}

int HttpConnectionTable::SetRangeEnd(CID cid, uint64_t end)
{
    // 0 tells the connection that no entry existed here; real numbers start at 1, because
    // NumberEndLocked counts up before it returns.
    uint32_t number = 0;
    {
        std::lock_guard<std::mutex> guard(g_markLock);
        auto it = g_marks.find(cid);
        if (it != g_marks.end())
            number = NumberEndLocked(it->second, end);
    }
    return OnNetwork(cid, [end, number](HttpConnection& c) { c.SetOwnerEnd(end, number); });
}

int HttpConnectionTable::Close(CID cid)
{
    return g_AsyncNetwork.PostCall([cid]() {
        auto it = Live().find(cid);
        if (it != Live().end())
            Retire(it);
    });
}

uint64_t HttpConnectionTable::ReadMark(CID cid)
{
    std::lock_guard<std::mutex> guard(g_markLock);
    auto it = g_marks.find(cid);
    return it == g_marks.end() ? 0 : it->second.mark;
}

void HttpConnectionTable::PublishMark(CID cid, uint64_t mark)
{
    std::lock_guard<std::mutex> guard(g_markLock);
    // Creates the entry if there is none, and from then on ClaimCut and SetRangeEnd let ends wait
    // for this CID.
    g_marks[cid].mark = mark;
}

uint64_t HttpConnectionTable::ClaimCut(CID cid, uint64_t at)
{
    std::lock_guard<std::mutex> guard(g_markLock);
    auto it = g_marks.find(cid);
    if (it == g_marks.end())
        return at;
    // With the mark at 4096, a cut at 3000 gives back 4096 and changes nothing, while a cut at
    // 4096 or 5000 holds. Test and note share one lock, so SettleMark cannot move the mark between
    // them.
    if (at < it->second.mark)
        return it->second.mark;
    NumberEndLocked(it->second, at);
    return at;
}

bool HttpConnectionTable::SettleMark(CID cid, uint64_t mark, uint64_t* end, uint32_t* number)
{
    std::lock_guard<std::mutex> guard(g_markLock);
    MarkEntry& entry = g_marks[cid];
    // The mark stays as it was in this case. Another end may come in before the connection calls
    // again, so the caller must expect false more than once.
    if (entry.waiting) {
        entry.waiting = false;
        *end = entry.end;
        *number = entry.number;
        return false;
    }
    entry.mark = mark;
    return true;
}

void HttpConnectionTable::ForgetMark(CID cid)
{
    std::lock_guard<std::mutex> guard(g_markLock);
    g_marks.erase(cid);
}

HttpConnection* HttpConnectionTable::Find(CID cid)
{
    auto it = Live().find(cid);
    return it == Live().end() ? nullptr : it->second.get();
}

size_t HttpConnectionTable::Count() { return Live().size(); }

void HttpConnectionTable::CloseAll()
{
    // Retire erases its entry, so the loop starts from begin() again and does not step an
    // iterator.
    while (!Live().empty())
        Retire(Live().begin());
}
