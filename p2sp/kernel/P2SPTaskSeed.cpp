// What a download task does once its torrent is here: the peer side learns the file's size,
// peers that asked for the torrent before it came get it, and a file that was completed (from
// HTTP) before its torrent came is checked against the torrent's piece hashes so that it can be
// served piece by piece. Everything runs on TaskScheduler; the reading and hashing is the disk
// thread's, a few pieces at a time.
#include "p2sp/kernel/P2SPTask.h"

#include "p2sp/kernel/DiskCmd.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/PieceMgr.h"
#include "p2sp/sources/HttpMgr.h"
#include "p2sp/sources/P2PMgr.h"
#include "p2sp/sources/PeerRecord.h"

#include <algorithm>
#include <set>

void P2SPTask::OnTorrentLoaded()
{
    if (!pieceMgr_ || !pieceMgr_->HasTorrent())
        return;
    uint64_t size = pieceMgr_->Length();
    if (httpMgr_)
        httpMgr_->SetFileLen(size);
    if (p2pMgr_) {
        p2pMgr_->SetFileSize(size);
        p2pMgr_->SetMetaBudget(0);
        std::vector<CID> waiting;
        waiting.swap(metaWaiting_);
        if (!torrentBytes_.empty())
            for (CID cid : waiting)
                p2pMgr_->SendMetaResponse(cid, torrentBytes_.data(), static_cast<uint32_t>(torrentBytes_.size()));
    }
    if (fStatus_ == FSTATUS_COMPLETE) {
        CheckSeedFile();
    } else if (fStatus_ == FSTATUS_RUNNING) {
        if (finishStarted_)
            torrentLate_ = 1;  // the rename's end decides
        else
            SendBitfieldToPeers();  // peers met before the torrent had no bit-field from us
    }
}

void P2SPTask::CheckSeedFile()
{
    // Only a complete file whose pieces the disk passed without hashes, and that never got them.
    if (seedCheck_ != 0 || fStatus_ != FSTATUS_COMPLETE || !unhashedPieces_ || hashesSent_ || !pieceMgr_ ||
        !pieceMgr_->HasTorrent() || pieceMgr_->IsLocked() || !pieceMgr_->HasSize())
        return;
    seedCheck_ = 1;
    seedCheckNext_ = seedCheckOut_ = 0;
    // Until a piece is found good it is neither served nor announced.
    pieceMgr_->ClearVerified();
    g_EngineLog.Info(L"[%d.] seed check start, %u pieces", id_, pieceMgr_->Geometry().pieceCount);
    ContinueSeedCheck();
}

void P2SPTask::ContinueSeedCheck()
{
    if (seedCheck_ != 1 || !pieceMgr_)
        return;
    OpenDiskFile();
    if (!hashesSent_) {
        SendPieceHashes(PLACE_READ_HASHES);
        if (!hashesSent_)
            return;  // the next tick tries again
    }
    const uint32_t count = pieceMgr_->Geometry().pieceCount;
    while (seedCheckOut_ < kSeedCheckWindow && seedCheckNext_ < count) {
        if (!PostDisk(DISK_CHECK_PIECE, seedCheckNext_, nullptr, 0, false))
            return;  // the disk queue is full: the next tick goes on
        ++seedCheckNext_;
        ++seedCheckOut_;
    }
    if (seedCheckOut_ == 0 && seedCheckNext_ >= count) {
        seedCheck_ = 2;
        g_EngineLog.Info(L"[%d.] seed check done, %u of %u pieces good", id_, pieceMgr_->VerifiedCount(), count);
        SendBitfieldToPeers();
    }
}

void P2SPTask::SendBitfieldToPeers()
{
    if (!p2pMgr_ || !pieceMgr_ || !pieceMgr_->HasTorrent() || pieceMgr_->IsLocked() || !pieceMgr_->HasSize())
        return;
    const uint32_t bytes = (pieceMgr_->Geometry().pieceCount + 7) / 8;
    std::set<CID> sent;
    for (const auto& record : p2pMgr_->Records()) {
        if (!record || record->state != PEER_HANDSHAKEN || !sent.insert(record->cid).second)
            continue;
        const P2PConnection* conn = p2pMgr_->Find(record->cid);
        if (conn && conn->record == record.get())
            p2pMgr_->SendBitfield(record->cid, pieceMgr_->Verified().Data(), bytes);
    }
}
