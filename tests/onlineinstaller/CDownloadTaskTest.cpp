// The install task's pipeline with a scripted engine, library, clock and setup starter.
#include "onlineinstaller/CDownloadTask.h"
#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CHttpDownload.h"
#include "onlineinstaller/StatusReporter.h"

#include "WriterProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Gives one folder per process, so two test runs at the same time don't share files.
// GetTempPathW's result ends in a backslash, so the name is appended directly; the folder itself
// is returned without one, and callers add it. From the second call on the folder already exists
// and CreateDirectoryW just fails, which changes nothing.
std::wstring TempDir()
{
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring d = std::wstring(dir) + L"kyv_task_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(d.c_str(), nullptr);
    return d;
}

// CREATE_ALWAYS replaces earlier content, so a test can call it again for the same path. The file
// is opened with no sharing and closed before the return, so the code under test can open it at
// once.
void WriteFileBytes(const std::wstring& path, const std::string& bytes)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
}

bool Exists(const std::wstring& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Fallback downloader driven by a Script that the fixture owns. The task gets the FakeHttp through
// a unique_ptr and may destroy it at any time, so settings and recorded calls live in the Script,
// where the test can still read them afterwards.
struct FakeHttp : IHttpFallback
{
    struct Script
    {
        bool loads = true;
        bool starts = true;
        // Copied out whole on each FillProgress. The test changes it between polls to move the
        // download on.
        DownloadProgress next = {};
        int lastError = 0;
        std::wstring lastErrorText;
        std::wstring url, file;
        int timeout = 0;
        int stops = 0;
        std::string writeOnComplete;  // bytes written to the file when next says complete
    };
    explicit FakeHttp(Script* s) : s_(s) {}
    bool LoadDll(const wchar_t*) override { return s_->loads; }
    // Only records its arguments and creates no file. A test can therefore tell that the old
    // package was deleted before the library started.
    int AsyncDownload(const wchar_t* url, const wchar_t* file, int timeout, uint64_t) override
    {
        s_->url = url;
        s_->file = file;
        s_->timeout = timeout;
        return s_->starts;
    }
    int FillProgress(DownloadProgress* p) override
    {
        *p = s_->next;
        // The bytes are written by the first poll that sees completion, then cleared. A later poll
        // can't recreate a file that the task has deleted in the meantime.
        if (p->fStatus == FSTATUS_COMPLETE && !s_->writeOnComplete.empty()) {
            WriteFileBytes(s_->file, s_->writeOnComplete);
            s_->writeOnComplete.clear();
        }
        return 1;
    }
    void Stop() override { ++s_->stops; }
    int GetLastErrorCode() const override { return s_->lastError; }
    std::wstring GetLastErrorText() const override { return s_->lastErrorText; }
    // This speed and the average below differ from each other and from the engine's rates, so a
    // report shows which source a figure came from: hds=700 and hads=650.
    uint32_t GetCurrentSpeed() const override { return 700; }
    uint32_t GetAverageSpeed() const override { return 650; }
    Script* s_;
};

// Replaces each outside effect of the task with a hook that records into the fixture or answers
// from it. A test sets engine_, http_ or signature_, moves now_, calls Poll, and then compares the
// recorded lists. Poll does its work before it returns, so no waiting is needed except where a
// real process is started.
class DownloadTaskTest : public testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = TempDir();
        product_.sectionName = L"KyvGuard";
        product_.name.SetText(L"Kyv Guard");
        product_.urls = L"http://127.0.0.1:9/KyvGuard.exe";
        product_.fid = L"KyvGuard";
        product_.localFile = dir_ + L"\\KyvGuard.exe";
        product_.installFolder = L"C:\\Program Files\\Kyv\\KyvGuard";
        product_.p2pTimeout = 20;
        product_.httpTimeout = 15;
        product_.germTime = 300;
        product_.setupTimeout = 20;
        // Tests in one run share the folder. A package left by an earlier one would lead Start to
        // look at the present file first.
        DeleteFileW(product_.localFile.c_str());

        // The environment is shared by all tasks and the hooks capture this fixture, so they must
        // be set before Start and reset in TearDown.
        DownloadTaskEnv& env = GetDownloadTaskEnv();
        env.createTask = [this](const wchar_t* a, const wchar_t* f) {
            calls_.push_back(L"create " + std::wstring(a));
            createdFile_ = f;
            // Tests that loop over cases get id 7 for every task. Without this, a second task
            // would be taken for the removed first one and getTaskInfo would answer 0 for it from
            // the start.
            if (engineAnswer_ == removedId_)
                removedId_ = -2;  // the id is in use again
            return engineAnswer_;
        };
        env.startTask = [this](int id) { calls_.push_back(L"start " + std::to_wstring(id)); };
        env.stopTask = [this](int id) { calls_.push_back(L"stop " + std::to_wstring(id)); };
        // Only marks the id; getTaskInfo decides how long the removed task goes on answering.
        env.removeTask = [this](int id) {
            calls_.push_back(L"remove " + std::to_wstring(id));
            removedId_ = id;
        };
        env.stopSeed = [this](int id) {
            calls_.push_back(L"stopseed " + std::to_wstring(id));
            return 1;
        };
        env.getTaskInfo = [this](int id, DownloadProgress* p) {
            // With lingerAnswers_ at 2, two queries after the removal are still answered and the
            // third returns 0. At 0 the task is gone at once. At -1 neither branch applies, so it
            // answers for ever.
            if (id == removedId_) {
                // The engine works through its queue: the task answers a while, then is gone.
                if (lingerAnswers_ == 0)
                    return 0;
                if (lingerAnswers_ > 0)
                    --lingerAnswers_;
                // Counts the queries made while the removed task still answers, which shows how
                // long the task waited.
                ++lingerSeen_;
                // The &= keeps a failure: if one engine file is gone during any of these queries,
                // the flag stays false for the rest of the case.
                for (const std::wstring& f : EngineLeftoverFiles(product_.localFile))
                    leftoversWhileEngineHeld_ &= Exists(f);
            }
            *p = engine_;
            // Puts the package on disk in the same poll that first reports completion, before the
            // task sees the record and starts its checks. Done once, so the file isn't restored
            // after a deletion.
            if (engine_.fStatus == FSTATUS_COMPLETE && !engineWrites_.empty()) {
                WriteFileBytes(product_.localFile, engineWrites_);
                engineWrites_.clear();
            }
            return 1;
        };
        // For id 7 this gives "TaskID|7,ErrorCode|0,LineNo|0", the text that the report carries as
        // tes.
        env.getFinishMessage = [](int id, wchar_t* buffer, int length) {
            swprintf(buffer, length, L"TaskID|%d,ErrorCode|0,LineNo|0", id);
            return 0;
        };
        env.makeHttpDownload = [this]() -> std::unique_ptr<IHttpFallback> {
            ++httpMade_;
            return std::unique_ptr<IHttpFallback>(new FakeHttp(&http_));
        };
        env.libraryPath = [] { return std::wstring(L"C:\\lib\\Kyvnet.dll"); };
        // Joins code, key and suffix with bars and turns a null into an empty text. A status
        // without suffix therefore reads "32|KyvGuard|".
        env.reportStatus = [this](int code, const wchar_t* key, const wchar_t* suffix) {
            statuses_.push_back(std::to_wstring(code) + L"|" + (key ? key : L"") + L"|" + (suffix ? suffix : L""));
        };
        // Builds the text at once and keeps only the string, so the tests don't depend on how long
        // the builder lives.
        env.queueReport = [this](ILogBuilder* b) {
            std::wstring out;
            b->Build(out);
            reports_.push_back(out);
        };
        env.reportBase = [] { return std::wstring(L"http://127.0.0.1/dimana.htm"); };
        env.installerVersion = [] { return std::wstring(L"1.0.0.7"); };
        env.postTaskEnded = [this] { ++posted_; };
        env.product = [this](int, int) { return &product_; };
        env.installBase = [] { return std::wstring(L"C:\\Program Files\\Kyv"); };
        env.downloadFolder = [this](int) { return dir_; };
        env.damagedFile = [this](const wchar_t* path) { damaged_.push_back(path); };
        // Time moves only when a test adds to now_, so a limit can be tried to the exact
        // millisecond.
        env.tick = [this] { return now_; };
        // Adds up the requested waits without waiting and without moving now_. Sleeping thus never
        // brings a download closer to its time-out.
        env.sleep = [this](DWORD ms) { slept_ += ms; };
        env.checkSignature = [this](const wchar_t*) { return signature_; };
        env.isPeFile = [](const wchar_t*) { return 1; };
        // Records the file, one space and the parameters. Parameters that begin with a space give
        // the two spaces seen in the expected texts. The null process handle stands for a setup
        // that leaves nothing to wait for.
        env.shellExecute = [this](SHELLEXECUTEINFOW* info) {
            launched_.push_back(std::wstring(info->lpFile) + L" " + info->lpParameters);
            info->hProcess = nullptr;
            return launchOk_ ? TRUE : FALSE;
        };
    }
    // The hooks hold a pointer to this fixture, so they must be gone before it is destroyed. The
    // tasks are locals of the test body and have been released by now.
    void TearDown() override
    {
        ResetDownloadTaskEnv();
        DeleteFileW(product_.localFile.c_str());
    }

    // Engine record for a running or finished download.
    void EngineAt(uint64_t done, uint8_t status, uint64_t size = 3000)
    {
        // Clears the whole record first, so no field of an earlier stage is carried into the next
        // one.
        memset(&engine_, 0, sizeof engine_);
        engine_.fileSize = size;
        engine_.doneBytes = done;
        engine_.runBytes = done;
        // The two rates add up to 1024, the figure expected as tds in the reports and as downrate
        // in the statuses.
        engine_.httpDownRate = 1000;
        engine_.peerDownRate = 24;
        engine_.fStatus = status;
    }
    // For tests that look at the task's state and not at the progress it hands out.
    int Poll(CDownloadTask* task)
    {
        DownloadProgress p;
        return task->Poll(&p);
    }

    std::wstring dir_;
    ProductInfo product_;
    // The id createTask returns. 7 is an accepted task. With 0 the task still waits for the
    // time-out before it falls back; with -1 it falls back within Start.
    int engineAnswer_ = 7;
    DownloadProgress engine_ = {};
    std::string engineWrites_;
    FakeHttp::Script http_;
    int httpMade_ = 0;
    std::vector<std::wstring> calls_, statuses_, reports_, launched_, damaged_;
    std::wstring createdFile_;
    int posted_ = 0;
    DWORD now_ = 100000;
    DWORD slept_ = 0;
    int signature_ = PACKAGE_SIGNATURE_VALID;
    bool launchOk_ = true;
    // -2 is none of the ids the tests let the engine answer (7, 0 and -1), so no task counts as
    // removed until removeTask is called.
    int removedId_ = -2;
    int lingerAnswers_ = 0;  // answers of a removed task before it is gone; -1 never gone
    int lingerSeen_ = 0;
    bool leftoversWhileEngineHeld_ = true;
};

// Releases the task when the scope ends, also when an ASSERT leaves the test early. That happens
// before TearDown, so the hooks are still in place if the release calls them.
struct TaskPtr
{
    CDownloadTask* t = CDownloadTask::Create();
    ~TaskPtr() { t->Release(); }
    CDownloadTask* operator->() { return t; }
    operator CDownloadTask*() { return t; }
};

TEST(TaskAddress, BothFormsOfTheAddress)
{
    ProductInfo p;
    p.urls = L"http://127.0.0.1:8080/a.exe";
    p.md5FileId = L"0123456789ABCDEF0123456789ABCDEF";
    p.p2pTimeout = 20;
    p.germTime = 300;
    p.httpTimeout = 15;
    // With linkSize at 0 the address has b2=0 and no p2 part at all. The address stands between p4
    // and h1, and h3 carries httpTimeout.
    EXPECT_EQ(L"Vuxel://b7=1|b2=0|p3=20|p4=300|http://127.0.0.1:8080/a.exe|h1=0123456789ABCDEF0123456789ABCDEF|h3=15|b9=0",
              ComposeTaskAddress(p));
    // With a size and a hash, b2 takes the size and p2 appears after it. downFromLan shows up as
    // the final b9=1.
    p.linkSize = 4096;
    p.linkHash = L"AA00AA00AA00AA00AA00AA00AA00AA00AA00AA00";
    p.downFromLan = 1;
    EXPECT_EQ(L"Vuxel://b7=1|b2=4096|p2=AA00AA00AA00AA00AA00AA00AA00AA00AA00AA00|p3=20|p4=300|"
              L"http://127.0.0.1:8080/a.exe|h1=0123456789ABCDEF0123456789ABCDEF|h3=15|b9=1",
              ComposeTaskAddress(p));
}

TEST(PackageHash, InfoHashAndMd5OfAFile)
{
    std::wstring path = TempDir() + L"\\hash.bin";
    WriteFileBytes(path, "abc");
    std::wstring info, md5;
    ASSERT_TRUE(HashPackageFile(path.c_str(), &info, &md5));
    EXPECT_EQ(L"900150983CD24FB0D6963F7D28E17F72", md5);
    // One piece: the SHA-1 of SHA-1("abc").
    EXPECT_EQ(L"0D3CED9BEC10A777AEC23CCC353A8C08A633045E", info);
    DeleteFileW(path.c_str());
    // With the file gone the function reports failure, so callers have to check the result before
    // they use the texts.
    EXPECT_FALSE(HashPackageFile(path.c_str(), &info, &md5));
}

// The first two rows are the accepted forms: a plain name and a folder at any depth below the
// base. The next four spoil only the fid, the rest only the folder. "Kyv\a\.." is refused although
// it leads back to the base, so a step upwards counts wherever it ends.
TEST(UnsafePaths, FidAndTargetDirStayInTheirFolders)
{
    struct Case
    {
        const wchar_t* fid;
        const wchar_t* folder;
        bool unsafe;
    } cases[] = {
        {L"KyvGuard", L"C:\\PF\\Kyv\\KyvGuard", false},
        {L"Kyv Guard 2", L"C:\\PF\\Kyv\\Sub\\KyvGuard", false},
        {L"..\\evil", L"C:\\PF\\Kyv\\KyvGuard", true},
        {L"a/b", L"C:\\PF\\Kyv\\KyvGuard", true},
        {L"C:x", L"C:\\PF\\Kyv\\KyvGuard", true},
        {L"..", L"C:\\PF\\Kyv\\KyvGuard", true},
        {L"KyvGuard", L"C:\\PF\\Kyv\\..\\Windows", true},
        {L"KyvGuard", L"C:\\PF\\Kyv\\a\\..", true},
        {L"KyvGuard", L"C:\\PF\\Kyv\\. .", true},
        {L"KyvGuard", L"C:\\PF\\Kyv\\C:\\Windows", true},
        {L"KyvGuard", L"C:\\PF\\Kyv\\\\\\server\\share", true},
        {L"KyvGuard", L"D:\\Elsewhere", true},
    };
    for (const Case& c : cases) {
        ProductInfo p;
        p.fid = c.fid;
        // Built from the fid as a real product's file is, so a bad fid also shows in the path
        // below the download folder.
        p.localFile = std::wstring(L"C:\\dl\\") + c.fid + L".exe";
        p.installFolder = c.folder;
        EXPECT_EQ(c.unsafe, HasUnsafePaths(p, L"C:\\PF\\Kyv", L"C:\\dl")) << c.fid << L" " << c.folder;
    }
    // An installed product's folder comes from its registry value, wherever it is.
    ProductInfo installed;
    // The folder lies outside the base, like the refused "D:\Elsewhere" above. Here installed is
    // 1, and that alone makes it acceptable.
    installed.fid = L"KyvGuard";
    installed.localFile = L"C:\\dl\\KyvGuard.exe";
    installed.installFolder = L"D:\\Tools\\Guard";
    installed.installed = 1;
    EXPECT_FALSE(HasUnsafePaths(installed, L"C:\\PF\\Kyv", L"C:\\dl"));
}

// The full path through the engine: Start creates and starts the engine task, one poll sees it
// running, and the next sees it complete. That last poll checks the package, runs the setup,
// queues the report and posts the end, all before it returns.
TEST_F(DownloadTaskTest, EngineDownloadChecksRunsTheSetupAndReportsInKeyOrder)
{
    product_.md5FileId = L"900150983cd24fb0d6963f7d28e17f72";  // MD5 of "abc", any case
    TaskPtr task;
    // Start answers 1 when a download is under way, 2 when a present package was used, and 3 when
    // the task ended without either.
    ASSERT_EQ(1, task->Start(product_));
    ASSERT_EQ(2u, calls_.size());
    EXPECT_EQ(L"create Vuxel://b7=1|b2=0|p3=20|p4=300|http://127.0.0.1:9/KyvGuard.exe|h1=900150983cd24fb0d6963f7d28e17f72"
              L"|h3=15|b9=0",
              calls_[0]);
    EXPECT_EQ(L"start 7", calls_[1]);
    EXPECT_EQ(product_.localFile, createdFile_);

    EngineAt(1000, FSTATUS_RUNNING);
    now_ += 2000;
    Poll(task);
    EXPECT_FALSE(task->HasDownloadEnded());
    EngineAt(3, FSTATUS_COMPLETE, 3);
    engineWrites_ = "abc";
    now_ += 1000;
    Poll(task);
    EXPECT_TRUE(task->IsSucceeded());
    EXPECT_TRUE(task->HasDownloadEnded());
    EXPECT_EQ(1, posted_);
    ASSERT_EQ(1u, launched_.size());
    // The parameters are setupParam, then " /S", then " /D=" and the folder. setupParam is empty
    // here, so they begin with a space.
    EXPECT_EQ(product_.localFile + L" " + L" /S /D=C:\\Program Files\\Kyv\\KyvGuard", launched_[0]);
    ASSERT_EQ(1u, reports_.size());
    // The keys are in alphabetical order. tads=1 fits 3 bytes in the 3 seconds the clock was moved
    // (2000 + 1000 ms), and tds=1024 is the sum of the two rates.
    EXPECT_EQ(L"http://127.0.0.1/dimana.htm?lr=1&mod=Installer&tads=1&tdl=3&tds=1024&terr=0&"
              L"tes=TaskID|7,ErrorCode|0,LineNo|0&tfl=3&tp=t&tst=1&ttdl=3&ul=0&va=1.0.0.7&vh=1.3.0.1016&vp=",
              reports_[0]);
    EXPECT_TRUE(statuses_.empty());
    // Later polls change nothing; the engine task stays to seed.
    Poll(task);
    EXPECT_EQ(1u, reports_.size());
    EXPECT_EQ(1, posted_);
    // Still just create and start: a success must not stop or remove the engine task.
    EXPECT_EQ(2u, calls_.size());
}

TEST_F(DownloadTaskTest, WrongMd5FailsDeletesTheFileAndReportsMinus15)
{
    product_.md5FileId = L"00000000000000000000000000000000";
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(3, FSTATUS_COMPLETE, 3);
    engineWrites_ = "abc";
    now_ += 500;
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(CDownloadTask::ERROR_MD5, task->GetError());
    EXPECT_FALSE(Exists(product_.localFile));
    EXPECT_TRUE(launched_.empty());
    // The failure path asks for one second of waiting in all. The hook only counts it, so the test
    // doesn't slow down.
    EXPECT_EQ(1000u, slept_);
    ASSERT_EQ(1u, reports_.size());
    // The two fields are independent: terr holds the task's own error, while tst still gives the
    // engine's status, which was complete.
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"&terr=-15&")) << reports_[0];
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"&tst=1&")) << reports_[0];
    // The failure is shown by the completion page (21): no download status here.
    EXPECT_TRUE(statuses_.empty());
    // The create call is skipped because its address is covered elsewhere. Seeding ends first,
    // then the task is stopped, and it is removed last.
    EXPECT_EQ((std::vector<std::wstring>{L"start 7", L"stopseed 7", L"stop 7", L"remove 7"}),
              std::vector<std::wstring>(calls_.begin() + 1, calls_.end()));
}

TEST_F(DownloadTaskTest, Md5IsCheckedOnlyBelow25MiB)
{
    product_.md5FileId = L"00000000000000000000000000000000";
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    // 26214400 is 25 * 1024 * 1024, exactly the limit, so the wrong MD5 is no longer compared; one
    // byte less would be. The size comes from the engine's record, as the file on disk has only
    // three bytes.
    EngineAt(26214400, FSTATUS_COMPLETE, 26214400);
    engineWrites_ = "abc";
    Poll(task);
    EXPECT_TRUE(task->IsSucceeded());
}

TEST_F(DownloadTaskTest, AnUnsignedPackageIsNotRunAndReportsMinus517)
{
    // The product has no MD5, so the signature alone decides the outcome.
    signature_ = PACKAGE_SIGNATURE_INVALID;
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(3, FSTATUS_COMPLETE, 3);
    engineWrites_ = "abc";
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(CDownloadTask::ERROR_SIGNATURE, task->GetError());
    EXPECT_TRUE(launched_.empty());
    EXPECT_FALSE(Exists(product_.localFile));
    ASSERT_EQ(1u, reports_.size());
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"&terr=-517&")) << reports_[0];
}

// Differs from the unsigned case in one point: the file couldn't be judged, so it is kept. It
// still must not run.
TEST_F(DownloadTaskTest, AnUnreadablePackageFailsButIsNotDeleted)
{
    signature_ = PACKAGE_SIGNATURE_UNREADABLE;
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(3, FSTATUS_COMPLETE, 3);
    engineWrites_ = "abc";
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(Exists(product_.localFile));
}

TEST_F(DownloadTaskTest, NothingFromTheEngineWithinP2PTimeupFallsBackToTheLibrary)
{
    product_.p2pTimeout = 20;
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(0, FSTATUS_RUNNING);
    // Exactly 20000 ms is still within the limit, and the fallback comes with the next
    // millisecond. The 20001 ms are reported as whole seconds, hence usetime=20.
    now_ += 20000;
    Poll(task);
    EXPECT_EQ(0, httpMade_);
    now_ += 1;
    Poll(task);
    ASSERT_EQ(1, httpMade_);
    EXPECT_EQ(CDownloadTask::SOURCE_HTTP, task->GetSource());
    ASSERT_EQ(1u, statuses_.size());
    EXPECT_EQ(L"31|KyvGuard|&usetime=20", statuses_[0]);
    EXPECT_EQ(product_.urls, http_.url);
    EXPECT_EQ(product_.localFile, http_.file);
    EXPECT_EQ(15, http_.timeout);
    // The engine must have let go of the task before the library writes to the same file name.
    EXPECT_EQ(L"remove 7", calls_.back());

    // From here the library's record counts. engine_ still says running with no bytes and must
    // have no effect any more.
    http_.next.fStatus = FSTATUS_COMPLETE;
    http_.next.fileSize = 3;
    http_.next.doneBytes = 3;
    http_.next.runBytes = 3;
    http_.writeOnComplete = "abc";
    now_ += 3000;
    Poll(task);
    EXPECT_TRUE(task->IsSucceeded());
    ASSERT_EQ(1u, reports_.size());
    // A finished fallback reports the h fields and tp=h, with no t fields from the engine's
    // attempt. vh differs from the engine's report too.
    EXPECT_EQ(L"http://127.0.0.1/dimana.htm?hads=650&hdl=3&hds=700&herr=0&hes=&hfl=3&hst=1&htdl=3&lr=1&"
              L"mod=Installer&tp=h&ul=0&va=1.0.0.7&vh=1.1.18.1021&vp=",
              reports_[0]);
}

TEST_F(DownloadTaskTest, AFirstByteBeforeTheTimeOutKeepsTheEngine)
{
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(0, FSTATUS_RUNNING);
    now_ += 19000;
    Poll(task);
    // The byte arrives with the poll at 20001 ms, after the limit has passed. Progress found in a
    // poll must count before the time is compared, or a download that has just begun would be
    // dropped.
    EngineAt(1, FSTATUS_RUNNING);
    now_ += 1001;
    Poll(task);
    EXPECT_EQ(0, httpMade_);
    EXPECT_TRUE(statuses_.empty());
}

TEST_F(DownloadTaskTest, AnEngineThatStallsAfterItBeganGivesWayToTheLibrary)
{
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    // Put there after Start, as Start itself deletes a present package it doesn't accept.
    WriteFileBytes(product_.localFile, "partial");
    EngineAt(500, FSTATUS_RUNNING);
    now_ += 5000;
    Poll(task);
    // The limit runs from the last progress, seen at 5 s, and not from the start. usetime covers
    // the whole task: 25001 ms gives 25.
    now_ += 20001;
    Poll(task);
    ASSERT_EQ(1, httpMade_);
    EXPECT_EQ(L"31|KyvGuard|&usetime=25", statuses_[0]);
    EXPECT_FALSE(Exists(product_.localFile));  // the library starts afresh
}

TEST_F(DownloadTaskTest, ALibraryThatStallsEndsAsAFailure)
{
    // With 5 here the library may stay silent for 10 seconds after its last progress: 10000 ms
    // still waits, 10001 ms ends it.
    product_.httpTimeout = 5;
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(0, FSTATUS_RUNNING);
    now_ += 20001;
    Poll(task);
    ASSERT_EQ(CDownloadTask::SOURCE_HTTP, task->GetSource());
    http_.next.fStatus = FSTATUS_RUNNING;
    http_.next.doneBytes = 100;
    http_.next.runBytes = 100;
    now_ += 1000;
    Poll(task);
    now_ += 10000;
    Poll(task);
    EXPECT_FALSE(task->HasDownloadEnded());
    now_ += 1;
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(1, http_.stops);
    ASSERT_EQ(2u, statuses_.size());
    // 20001 + 1000 + 10000 + 1 is 31002 ms, so usetime=31 includes the engine's part. The rate is
    // 0 and thus not taken from GetCurrentSpeed, which answers 700.
    EXPECT_EQ(L"36|KyvGuard|&usetime=31&downrate=0&downlen=100", statuses_[1]);
    ASSERT_EQ(1u, reports_.size());
    // The library's record still says running, so hst=2 is set by the task when it gives up.
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"hst=2&")) << reports_[0];
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"tp=h")) << reports_[0];
}

TEST_F(DownloadTaskTest, LibraryNotLoadedAfterTheTimeOut)
{
    http_.loads = false;
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(0, FSTATUS_RUNNING);
    now_ += 20001;
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(1, posted_);
    // Three statuses in order: the switch to the library, the failed load, and the end of the
    // task. The last one has the engine's rate and length, and the report below says tp=t, because
    // the library never took over.
    EXPECT_EQ((std::vector<std::wstring>{L"31|KyvGuard|&usetime=20", L"32|KyvGuard|",
                                         L"30|KyvGuard|&usetime=20&downrate=1024&downlen=0"}),
              statuses_);
    ASSERT_EQ(1u, reports_.size());
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"&tp=t&")) << reports_[0];
}

// An engine status of 2 leaves the error at 0, while 3 to 6 become the error number themselves.
// Both 2 and 6 end in status code 30.
TEST_F(DownloadTaskTest, EngineFailuresMapToTheirStatusCodes)
{
    struct Case
    {
        uint8_t fStatus;
        int error;
        int status;
    } cases[] = {{2, 0, 30}, {3, 3, 27}, {4, 4, 28}, {5, 5, 29}, {6, 6, 30}};
    for (const Case& c : cases) {
        statuses_.clear();
        reports_.clear();
        TaskPtr task;
        ASSERT_EQ(1, task->Start(product_));
        EngineAt(100, c.fStatus);
        // Each task starts at the current now_, so usetime is 4 in every round although the clock
        // keeps growing.
        now_ += 4000;
        Poll(task);
        EXPECT_TRUE(task->IsFailed());
        EXPECT_EQ(c.error, task->GetError());
        ASSERT_EQ(1u, statuses_.size());
        EXPECT_EQ(std::to_wstring(c.status) + L"|KyvGuard|&usetime=4&downrate=1024&downlen=100", statuses_[0]);
        ASSERT_EQ(1u, reports_.size());
        EXPECT_NE(std::wstring::npos, reports_[0].find(L"&tst=" + std::to_wstring(c.fStatus) + L"&"));
    }
}

TEST_F(DownloadTaskTest, LibraryFailuresMapToTheirStatusCodes)
{
    struct Case
    {
        uint8_t fStatus;
        int status;
    } cases[] = {{2, 36}, {3, 33}};
    for (const Case& c : cases) {
        statuses_.clear();
        TaskPtr task;
        ASSERT_EQ(1, task->Start(product_));
        EngineAt(0, FSTATUS_RUNNING);
        now_ += 20001;
        Poll(task);
        // The script outlives the task of the previous round, so its record has to be cleared.
        http_.next = {};
        http_.next.fStatus = c.fStatus;
        http_.lastError = 12029;
        http_.lastErrorText = L"connect failed";
        // The clock hasn't moved since the fallback began, so the failure is recognised by the
        // record's status and not by a time-out.
        Poll(task);
        ASSERT_EQ(2u, statuses_.size());
        // Entry 0 is the switch to the library. A find result of 0 means the text begins this way;
        // the rate and length after it are left open.
        EXPECT_EQ(0u, statuses_[1].find(std::to_wstring(c.status) + L"|KyvGuard|&usetime=20&"));
    }
}

// An id of -1 gives nothing to wait for, so the library is started inside Start, without any poll.
// If that fails too, the task has to end there: no later event would bring the queue forward.
TEST_F(DownloadTaskTest, AStoppedEngineFallsBackAtOnceAndNeverHangs)
{
    engineAnswer_ = -1;
    {
        TaskPtr task;
        EXPECT_EQ(1, task->Start(product_));
        EXPECT_EQ(CDownloadTask::SOURCE_HTTP, task->GetSource());
        EXPECT_EQ(1, httpMade_);
        DownloadProgress p;
        EXPECT_EQ(1, task->Poll(&p));  // the library's progress
    }
    // The first task has been released by now, so the changed script affects only the second.
    http_.loads = false;
    TaskPtr task;
    EXPECT_EQ(3, task->Start(product_));
    EXPECT_TRUE(task->IsFailed());
    EXPECT_TRUE(task->HasEndedWithoutProcess());
    // posted_ covers both tasks. The first was released while its download was running and posted
    // nothing.
    EXPECT_EQ(1, posted_);  // the next task follows
}

TEST_F(DownloadTaskTest, AnIntactPackageAlreadyPresentIsInstalledWithoutDownload)
{
    WriteFileBytes(product_.localFile, "abc");
    product_.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    TaskPtr task;
    EXPECT_EQ(2, task->Start(product_));
    EXPECT_TRUE(calls_.empty());
    // No download took place, so there is nothing to report, but the end is still posted.
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(1u, launched_.size());
    EXPECT_EQ(1, posted_);
    EXPECT_TRUE(task->IsSucceeded());
}

// In each round one condition fails: the MD5, the signature, or, in the last, there is no MD5 to
// compare. A present file without a known MD5 is not used, even when its signature is accepted.
TEST_F(DownloadTaskTest, APresentPackageThatFailsItsChecksIsDownloadedAgain)
{
    struct Case
    {
        const wchar_t* md5;
        int signature;
    } cases[] = {{L"00000000000000000000000000000000", PACKAGE_SIGNATURE_VALID},
                 {L"900150983CD24FB0D6963F7D28E17F72", PACKAGE_SIGNATURE_INVALID},
                 {L"", PACKAGE_SIGNATURE_VALID}};
    for (const Case& c : cases) {
        WriteFileBytes(product_.localFile, "abc");
        product_.md5FileId = c.md5;
        signature_ = c.signature;
        calls_.clear();
        TaskPtr task;
        EXPECT_EQ(1, task->Start(product_));
        // The file must be gone when the engine starts, so the download doesn't begin on old
        // bytes.
        EXPECT_FALSE(Exists(product_.localFile));
        EXPECT_TRUE(launched_.empty());
    }
}

TEST_F(DownloadTaskTest, ProductsWithUnsafePathsAreNeverDownloaded)
{
    // Both fields are changed because the file path is derived from the fid. The refusal must come
    // before the engine or the disk is touched.
    product_.fid = L"..\\..\\Windows\\evil";
    product_.localFile = dir_ + L"\\..\\..\\Windows\\evil.exe";
    TaskPtr task;
    EXPECT_EQ(3, task->Start(product_));
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(1, posted_);
}

TEST_F(DownloadTaskTest, AProductWithoutNameOrSourceStartsNothing)
{
    // A package that would be accepted is laid out on purpose. It shows that name and source are
    // tested before the present file is considered.
    WriteFileBytes(product_.localFile, "abc");
    product_.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    product_.name.SetText(L"");
    TaskPtr a;
    EXPECT_EQ(3, a->Start(product_));
    product_.name.SetText(L"Kyv Guard");
    product_.urls.clear();
    TaskPtr b;
    EXPECT_EQ(3, b->Start(product_));
    EXPECT_TRUE(launched_.empty());
    EXPECT_TRUE(calls_.empty());
    // Each refused task posts its end once, so neither holds up the queue.
    EXPECT_EQ(2, posted_);
}

TEST_F(DownloadTaskTest, SetupParametersFollowTheSilenceSwitch)
{
    WriteFileBytes(product_.localFile, "abc");
    product_.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    // The switch only takes "/S" away; the target folder is passed either way.
    product_.disableSilenceMode = 1;
    {
        TaskPtr task;
        task->Start(product_);
    }
    product_.disableSilenceMode = 0;
    product_.setupParam = L"/HANG";
    {
        TaskPtr task;
        task->Start(product_);
    }
    ASSERT_EQ(2u, launched_.size());
    EXPECT_EQ(product_.localFile + L"  /D=C:\\Program Files\\Kyv\\KyvGuard", launched_[0]);
    EXPECT_EQ(product_.localFile + L" /HANG /S /D=C:\\Program Files\\Kyv\\KyvGuard", launched_[1]);
}

TEST_F(DownloadTaskTest, StopReportsATaskThatHadNotEndedOnce)
{
    TaskPtr task;
    task->Stop();  // never started: nothing
    EXPECT_TRUE(reports_.empty());
    ASSERT_EQ(1, task->Start(product_));
    task->Stop();
    ASSERT_EQ(1u, reports_.size());
    // All figures are 0 as engine_ was never filled and the clock never moved. A stopped task is
    // marked by terr=-1 and tst=4, with an empty tes.
    EXPECT_EQ(L"http://127.0.0.1/dimana.htm?lr=1&mod=Installer&tads=0&tdl=0&tds=0&terr=-1&tes=&tfl=0&tp=t&tst=4&"
              L"ttdl=0&ul=0&va=1.0.0.7&vh=1.3.0.1016&vp=",
              reports_[0]);
    task->Stop();
    EXPECT_EQ(1u, reports_.size());
    EXPECT_EQ((std::vector<std::wstring>{L"stopseed 7", L"stop 7", L"remove 7"}),
              std::vector<std::wstring>(calls_.begin() + 2, calls_.end()));
}

// A real process as the setup: this executable, sleeping.
TEST(SetupHelper, Sleep)
{
    // In an ordinary run the variable isn't set and the test ends at once. Only the child process
    // started below gets a number of milliseconds.
    if (!getenv("KYV_SETUP_HELPER"))
        return;
    Sleep(atoi(getenv("KYV_SETUP_HELPER")));
}

TEST_F(DownloadTaskTest, ASetupThatOutlivesItsTimeOutIsEndedOnceWithExitCode2)
{
    GetDownloadTaskEnv().shellExecute = [](SHELLEXECUTEINFOW* info) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        // The filter limits the child to the sleeping helper; without it the child would run the
        // whole suite and start further children.
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" --gtest_filter=SetupHelper.Sleep";
        // The child inherits the variable when it is created, so it is set just before and removed
        // right after. Otherwise the helper in this process would sleep too.
        SetEnvironmentVariableW(L"KYV_SETUP_HELPER", L"60000");
        STARTUPINFOW si = {sizeof si};
        PROCESS_INFORMATION pi = {};
        // CreateProcessW may write to its command line, so it gets the string's own buffer and not
        // a constant.
        BOOL ok = CreateProcessW(self, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
        SetEnvironmentVariableW(L"KYV_SETUP_HELPER", nullptr);
        if (ok)
            CloseHandle(pi.hThread);
        // The process handle stays open and is passed on, as ShellExecuteExW does when asked for
        // one. The task needs it to watch and end the setup.
        info->hProcess = ok ? pi.hProcess : nullptr;
        return ok;
    };
    WriteFileBytes(product_.localFile, "abc");
    product_.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    product_.setupTimeout = 20;
    TaskPtr task;
    ASSERT_EQ(2, task->Start(product_));
    EXPECT_FALSE(task->IsDone());
    // Twenty steps bring the countdown from 20 to 0 and the setup is still left alone. The
    // time-out fires on the next step, the twenty-first.
    for (int s = 0; s < 20; ++s)
        task->CountDownSetup();
    EXPECT_EQ(0, task->GetSetupCountdown());
    EXPECT_FALSE(task->IsDone());
    EXPECT_TRUE(statuses_.empty());
    task->CountDownSetup();
    EXPECT_EQ(std::vector<std::wstring>{L"37|KyvGuard|"}, statuses_);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(2, task->GetSetupExitCode());
    // Fires once.
    task->CountDownSetup();
    // A direct call must have no effect either, now that the setup has been ended.
    task->OnSetupTimeout();
    EXPECT_EQ(1u, statuses_.size());
}

TEST_F(DownloadTaskTest, TheCountdownDoesNotRunForTasksWithoutARunningSetup)
{
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(100, FSTATUS_FAILED);
    Poll(task);
    ASSERT_TRUE(task->IsFailed());
    statuses_.clear();
    // At 0 the very next step would fire if a setup were running, so the loop would show a wrong
    // time-out at once.
    task->SetSetupCountdown(0);
    for (int s = 0; s < 3; ++s) {
        task->CountDownSetup();
        task->OnSetupTimeout();
    }
    EXPECT_TRUE(statuses_.empty());
}

KYV_DEFINE_WRITER_TEST()

// A real setup: this executable writes the MD5 of its own image file where KYV_SETUP_REPORT says.
TEST(SetupHelper, ReportImage)
{
    wchar_t report[MAX_PATH];
    // Returns 0 when the variable isn't set, which makes this test do nothing in an ordinary run.
    if (!GetEnvironmentVariableW(L"KYV_SETUP_REPORT", report, MAX_PATH))
        return;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring md5;
    // A null pointer for the first hash leaves it out; only the MD5 is wanted.
    HashPackageFile(self, nullptr, &md5);
    WriteFileBytes(report, std::string(md5.begin(), md5.end()));
}

// An empty text means that the file couldn't be read, which no real MD5 equals.
std::wstring Md5Of(const std::wstring& path)
{
    std::wstring md5;
    return HashPackageFile(path.c_str(), nullptr, &md5) ? md5 : std::wstring();
}

// Takes the names from the same function as the task, so the tests follow if that list changes.
void WriteLeftovers(const std::wstring& package)
{
    for (const std::wstring& f : EngineLeftoverFiles(package))
        WriteFileBytes(f, "engine");
}

int LeftoversPresent(const std::wstring& package)
{
    int n = 0;
    for (const std::wstring& f : EngineLeftoverFiles(package))
        n += Exists(f);
    return n;
}

// Start runs first, then the package is copied in, and one Poll takes it through check, swap
// attempts and launch. The hooks capture locals of this test by reference; those are declared
// before the task, so they outlive it.
TEST_F(DownloadTaskTest, TheCheckedSetupCannotBeSwappedBeforeItRuns)
{
    // The package is a copy of this executable; the check reads it through the held handle and
    // accepts only those bytes; ShellExecuteExW starts it for real.
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    std::wstring checkedMd5;
    int checks = 0;
    // Reads through the handle it is given and not by path, so the answer is about the very file
    // being held.
    env.checkSignature = [&](CHeldFile& file) {
        ++checks;
        std::wstring md5;
        return file.Md5Hex(&md5) && md5 == checkedMd5 ? static_cast<int>(PACKAGE_SIGNATURE_VALID)
                                                      : static_cast<int>(PACKAGE_SIGNATURE_INVALID);
    };
    std::wstring other = dir_ + L"\\other.exe";
    WriteFileBytes(other, "MZ not the checked setup");
    struct Attempt
    {
        const wchar_t* what;
        BOOL done;
        DWORD error;
    };
    std::vector<Attempt> attempts;
    // Called between the last check and the launch, the moment when a change would go unnoticed.
    // It tries four ways to alter or displace the file.
    env.checkedForRun = [&](const wchar_t* path) {
        // Values in braces are evaluated from left to right, so GetLastError is read right after
        // the call it belongs to.
        attempts.push_back({L"replace", MoveFileExW(other.c_str(), path, MOVEFILE_REPLACE_EXISTING), GetLastError()});
        attempts.push_back({L"rename away", MoveFileExW(path, (dir_ + L"\\moved.exe").c_str(), 0), GetLastError()});
        attempts.push_back({L"delete", DeleteFileW(path), GetLastError()});
        // Asks for full sharing, so this request isn't itself the reason for a refusal. It fails
        // only because the handle that holds the package doesn't permit writers.
        HANDLE w = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        attempts.push_back({L"open for writing", w != INVALID_HANDLE_VALUE, GetLastError()});
        if (w != INVALID_HANDLE_VALUE) {
            // If the open did succeed, the file is changed for real, and the MD5 comparison at the
            // end would show it as well.
            DWORD n = 0;
            WriteFile(w, "XX", 2, &n, nullptr);
            CloseHandle(w);
        }
    };
    std::wstring report = dir_ + L"\\ran.txt";
    DeleteFileW(report.c_str());
    env.shellExecute = [&](SHELLEXECUTEINFOW* info) {
        // The setup's command line belongs to the task, so the child is steered by environment
        // variables, which it inherits. They are cleared again once it has started.
        SetEnvironmentVariableW(L"GTEST_FILTER", L"SetupHelper.ReportImage");
        SetEnvironmentVariableW(L"KYV_SETUP_REPORT", report.c_str());
        BOOL ok = ShellExecuteExW(info);
        SetEnvironmentVariableW(L"GTEST_FILTER", nullptr);
        SetEnvironmentVariableW(L"KYV_SETUP_REPORT", nullptr);
        return ok;
    };
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Copied in only after Start: the product has no MD5, so Start would delete a package that was
    // already there.
    ASSERT_TRUE(CopyFileW(self, product_.localFile.c_str(), FALSE));  // what the engine delivered
    // Must be set before the poll, since the signature hook compares with it.
    checkedMd5 = Md5Of(product_.localFile);
    EngineAt(30000000, FSTATUS_COMPLETE, 30000000);
    Poll(task);
    ASSERT_TRUE(task->IsSucceeded());
    EXPECT_GE(checks, 2);  // after the download, and again just before the start
    ASSERT_FALSE(attempts.empty());
    for (const Attempt& a : attempts)
        EXPECT_FALSE(a.done) << a.what << " succeeded while the checked setup was held";
    // The child is a real process, so this waits in real time, at most 300 times 100 ms, or 30
    // seconds.
    for (int i = 0; i < 300 && !task->IsDone(); ++i)
        Sleep(100);
    ASSERT_TRUE(task->IsDone());
    EXPECT_EQ(0, task->GetFinalExitCode());
    std::string ran;
    {
        // If the setup never wrote its report, ran stays empty and the comparison below fails. The
        // 32 hex digits fit in the buffer.
        HANDLE f = CreateFileW(report.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        char buffer[64] = {};
        DWORD n = 0;
        if (f != INVALID_HANDLE_VALUE) {
            ReadFile(f, buffer, sizeof buffer, &n, nullptr);
            CloseHandle(f);
        }
        ran.assign(buffer, n);
    }
    EXPECT_EQ(std::string(checkedMd5.begin(), checkedMd5.end()), ran) << "the setup that ran is not the checked file";
    EXPECT_EQ(checkedMd5, Md5Of(product_.localFile));
    // Once it has started, the package is free again (the engine seeds it, shutdown deletes it).
    EXPECT_TRUE(DeleteFileW(product_.localFile.c_str()));
    DeleteFileW(other.c_str());
    DeleteFileW(report.c_str());
}

TEST_F(DownloadTaskTest, APackageMissingOrBeingWrittenWhenItIsToRunIsNotRun)
{
    // Missing when the setup is to start: ShellExecuteChecked starts nothing.
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    std::wstring missing = dir_ + L"\\absent.exe";
    info.lpFile = missing.c_str();
    info.lpParameters = L"";
    EXPECT_FALSE(ShellExecuteChecked(&info));
    // The launch hook wasn't reached at all, so the refusal comes from opening the file and not
    // from a failed start.
    EXPECT_TRUE(launched_.empty());

    // Written by another process when the download completes: the task fails as with an
    // unreadable package (signature failure, the file stays), and nothing is started.
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    WriteFileBytes(product_.localFile, "abc");
    // Another process has the file open, so the task can't get the hold on it that a launch needs.
    // engineWrites_ is empty, so the fixture doesn't write to the file itself.
    WriterProcess writer(product_.localFile);
    ASSERT_TRUE(writer.Holding());
    EngineAt(3, FSTATUS_COMPLETE, 3);
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    EXPECT_EQ(CDownloadTask::ERROR_SIGNATURE, task->GetError());
    EXPECT_TRUE(launched_.empty());
    ASSERT_EQ(1u, reports_.size());
    EXPECT_NE(std::wstring::npos, reports_[0].find(L"&terr=-517&")) << reports_[0];
    writer.End();
    EXPECT_TRUE(Exists(product_.localFile));

    // A present package that matches but is being written is not accepted as it stands.
    product_.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    WriterProcess writer2(product_.localFile);
    ASSERT_TRUE(writer2.Holding());
    TaskPtr again;
    // The content matches the MD5, and still Start answers 1, a new download, and not 2.
    EXPECT_EQ(1, again->Start(product_));
    EXPECT_TRUE(launched_.empty());
}

// The library writes to the same path as the engine, so the engine must be finished with its files
// before they are deleted, and they must be deleted before the library begins. The rows vary how
// long the engine holds on and whether it had begun to deliver.
TEST_F(DownloadTaskTest, AFallbackWaitsForTheEngineAndLeavesNoEngineFilesBehind)
{
    struct Case
    {
        int linger;  // answers of the removed task before the engine has let go; -1 never
        bool stalled;
    } cases[] = {{0, false}, {3, false}, {2, true}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linger);
        calls_.clear();
        // The clock carries on between the rounds, but the engine's state is put back so that each
        // round starts with a live task.
        removedId_ = -2;
        lingerAnswers_ = c.linger;
        lingerSeen_ = 0;
        leftoversWhileEngineHeld_ = true;
        slept_ = 0;
        TaskPtr task;
        ASSERT_EQ(1, task->Start(product_));
        WriteLeftovers(product_.localFile);
        ASSERT_EQ(3, LeftoversPresent(product_.localFile));
        EngineAt(c.stalled ? 10 : 0, FSTATUS_RUNNING);
        // Lets the task see the 10 bytes of the stalled case before the silence begins. In the
        // other cases nothing has arrived and the limit runs from the start.
        Poll(task);
        now_ += 20001;
        Poll(task);
        ASSERT_EQ(CDownloadTask::SOURCE_HTTP, task->GetSource());
        // RemoveTask alone (StopSeed would delete the task and keep its files), then the
        // engine's answer that the task is gone, and only then the files.
        EXPECT_EQ((std::vector<std::wstring>{L"create " + task->GetTaskAddress(), L"start 7", L"remove 7"}), calls_);
        EXPECT_TRUE(leftoversWhileEngineHeld_);
        // An engine that never lets go is asked 100 times, and then the fallback goes ahead
        // anyway. Otherwise the number of answers is the scripted one.
        EXPECT_EQ(c.linger < 0 ? 100 : c.linger, lingerSeen_);
        EXPECT_LE(slept_, 10000u);  // bounded, even when the engine never answers
        EXPECT_EQ(0, LeftoversPresent(product_.localFile));
        EXPECT_EQ(product_.localFile, http_.file);
    }

    // An engine that refused the task (id 0: the name is another engine task's) keeps its
    // files: they are not this task's to delete.
    calls_.clear();
    // The task waits out the time-out as usual, but there is no engine task to remove.
    engineAnswer_ = 0;
    {
        TaskPtr refused;
        ASSERT_EQ(1, refused->Start(product_));
        WriteLeftovers(product_.localFile);
        now_ += 20001;
        Poll(refused);
        ASSERT_EQ(CDownloadTask::SOURCE_HTTP, refused->GetSource());
        EXPECT_EQ(3, LeftoversPresent(product_.localFile));
    }
    engineAnswer_ = 7;

    // A package that the engine completed keeps what the engine keeps with it.
    calls_.clear();
    TaskPtr done;
    ASSERT_EQ(1, done->Start(product_));
    WriteLeftovers(product_.localFile);
    EngineAt(3, FSTATUS_COMPLETE, 3);
    engineWrites_ = "abc";
    Poll(done);
    ASSERT_TRUE(done->IsSucceeded());
    // The counterpart to the fallback: after a success the engine goes on seeding, so its files
    // must stay.
    EXPECT_EQ(3, LeftoversPresent(product_.localFile));
    // TearDown deletes only the package, so these are removed here for the tests that follow.
    for (const std::wstring& f : EngineLeftoverFiles(product_.localFile))
        DeleteFileW(f.c_str());
}

// The library as the fallback really loads it.
struct RealLoadHttp : FakeHttp
{
    using FakeHttp::FakeHttp;
    // Only loading goes to the real class, on the real file. The rest stays scripted, so no
    // network is needed.
    bool LoadDll(const wchar_t* path) override { return http.LoadDll(path); }
    CHttpDownload http;
};

TEST_F(DownloadTaskTest, ALibraryBeingWrittenByAnotherProcessIsNotLoadedForTheFallback)
{
    std::wstring library = dir_ + L"\\Kyvnet.dll";
    const char* bin = getenv("KYV_BINARY_DIR");
    // The built library is found through this variable; without it the test fails here and doesn't
    // build a path from a null pointer.
    ASSERT_NE(bin, nullptr);
    std::string built = std::string(bin) + "/bin/Kyvnet.dll";
    ASSERT_TRUE(CopyFileW(std::wstring(built.begin(), built.end()).c_str(), library.c_str(), FALSE));
    DownloadTaskEnv& env = GetDownloadTaskEnv();
    env.libraryPath = [&] { return library; };
    // Replaces the fixture's hook, so httpMade_ isn't counted in this test.
    env.makeHttpDownload = [this]() -> std::unique_ptr<IHttpFallback> { return std::make_unique<RealLoadHttp>(&http_); };
    WriterProcess writer(library);
    ASSERT_TRUE(writer.Holding());
    TaskPtr task;
    ASSERT_EQ(1, task->Start(product_));
    EngineAt(0, FSTATUS_RUNNING);
    now_ += 20001;
    Poll(task);
    EXPECT_TRUE(task->IsFailed());
    // The same three statuses as for a library that fails to load: a file in use is treated as one
    // more reason for that.
    EXPECT_EQ((std::vector<std::wstring>{L"31|KyvGuard|&usetime=20", L"32|KyvGuard|",
                                         L"30|KyvGuard|&usetime=20&downrate=1024&downlen=0"}),
              statuses_);
    // A library in use by a writer isn't reported as damaged, so it isn't handled like a broken
    // file.
    EXPECT_TRUE(damaged_.empty());
    writer.End();
    DeleteFileW(library.c_str());
}

}  // namespace
