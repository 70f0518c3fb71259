// The install manager: which selected products become tasks, in which order, and how they are
// started one after the other.
#include "onlineinstaller/CInstallManager.h"
#include "onlineinstaller/CSetupConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the install manager against a fake download engine. SetUp fills the shared DownloadTaskEnv
// with lambdas that record calls in fixture members, so nothing is downloaded or launched. A test
// puts products into config_ with Add, turns them into tasks with BuildTasks and walks the list
// with StartFirst and StartNext. To end a download it changes engine_, which the next progress
// poll copies out. Notify keeps the announcements as text so that their order can be compared.
struct Notify : IDownloadNotify
{
    std::vector<std::wstring> events;
    int OnTaskStart(int g, int i) override
    {
        events.push_back(L"start " + std::to_wstring(g) + L"," + std::to_wstring(i));
        return 1;
    }
    int OnTaskDone(int g, int i) override
    {
        events.push_back(L"done " + std::to_wstring(g) + L"," + std::to_wstring(i));
        return 1;
    }
};

class InstallManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = std::wstring(dir) + L"kyv_mgr_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(dir_.c_str(), nullptr);
        DownloadTaskEnv& env = GetDownloadTaskEnv();
        // The id is the list size after the push, so the first engine task gets 1 and the second
        // 2. The tests that expect {1} in stopped_ or seedStopped_ rely on this.
        env.createTask = [this](const wchar_t*, const wchar_t* file) {
            created_.push_back(file);
            return static_cast<int>(created_.size());
        };
        env.startTask = [](int) {};
        env.stopTask = [this](int id) { stopped_.push_back(id); };
        env.removeTask = [](int) {};
        env.stopSeed = [this](int id) {
            seedStopped_.push_back(id);
            return 1;
        };
        // The id is ignored: whichever task asks gets the same engine_ state. A test with more
        // than one task must therefore reset engine_ before it moves on.
        env.getTaskInfo = [this](int, DownloadProgress* p) {
            *p = engine_;
            return 1;
        };
        env.getFinishMessage = [](int, wchar_t* b, int) {
            b[0] = 0;
            return 0;
        };
        env.reportStatus = [](int, const wchar_t*, const wchar_t*) {};
        env.queueReport = [this](ILogBuilder*) { ++reports_; };
        env.reportBase = [] { return std::wstring(L"http://127.0.0.1/dimana.htm"); };
        env.installerVersion = [] { return std::wstring(L"1.0.0.1"); };
        // Hands out a pointer into config_, so edits a test makes to a product after Add are seen
        // by its task.
        env.product = [this](int g, int i) { return &config_.GetProduct(g, i); };
        env.installBase = [] { return std::wstring(L"C:\\PF\\Kyv"); };
        env.downloadFolder = [this](int) { return dir_; };
        env.checkSignature = [](const wchar_t*) { return static_cast<int>(PACKAGE_SIGNATURE_VALID); };
        env.isPeFile = [](const wchar_t*) { return 1; };
        // Reports a successful launch without a process handle, so there is no real setup process
        // to wait for.
        env.shellExecute = [this](SHELLEXECUTEINFOW* info) {
            launched_.push_back(info->lpFile);
            info->hProcess = nullptr;
            return TRUE;
        };
        // The manager and the environment share this callback, so posted_ counts ended tasks
        // whichever of the two calls it.
        manager_.postTaskEnded = [this] { ++posted_; };
        env.postTaskEnded = manager_.postTaskEnded;
        manager_.SetNotify(&notify_);
    }
    void TearDown() override
    {
        // Members are destroyed in reverse order, so notify_ and the recording vectors go before
        // manager_. Detaching the notifier and resetting the environment here keeps the manager's
        // destructor from reaching them through the pointer or the captured this.
        manager_.SetNotify(nullptr);
        ResetDownloadTaskEnv();
    }

    // Use the returned reference before the next Add to the same group, because growing the
    // container may move its elements.
    ProductInfo& Add(int group, const std::wstring& key, int selected = 1)
    {
        ProductInfo p;
        p.sectionName = key;
        p.name.SetText(key + L" name");
        p.urls = L"http://127.0.0.1:9/" + key + L".exe";
        p.fid = key;
        p.localFile = dir_ + L"\\" + key + L".exe";
        p.installFolder = L"C:\\PF\\Kyv\\" + key;
        p.selected = selected;
        p.germTime = 60;
        p.lockName = L"ZKyvInstallerProduct_test_" + key + std::to_wstring(GetCurrentProcessId());
        // Removes a package left by an earlier run, which could otherwise be taken as already
        // downloaded. A test that wants the file present must create it after Add.
        DeleteFileW(p.localFile.c_str());
        config_.GetGroup(group)->push_back(p);
        return config_.GetGroup(group)->back();
    }
    std::vector<std::wstring> TaskKeys()
    {
        std::vector<std::wstring> keys;
        for (int i = 0; i < manager_.GetCount(); ++i)
            keys.push_back(manager_.GetTask(i)->GetProduct()->sectionName);
        return keys;
    }

    std::wstring dir_;
    CSetupConfig config_;
    // Takes the address of config_, which therefore has to be declared first.
    CInstallManager manager_{&config_};
    Notify notify_;
    DownloadProgress engine_ = {};
    std::vector<std::wstring> created_, launched_;
    std::vector<int> stopped_, seedStopped_;
    int reports_ = 0;
    int posted_ = 0;
};

TEST_F(InstallManagerTest, FixedThenOptionalThenOfferOfTheSelectedProductsOnly)
{
    // The offer is added first yet expected last: the group decides the order, not the insertion.
    // Opt2 drops out because it is not selected, and Opt3 because its addresses are cleared.
    Add(GROUP_OFFER, L"Offer1");
    Add(GROUP_OPTIONAL, L"Opt1");
    Add(GROUP_OPTIONAL, L"Opt2", 0);
    Add(GROUP_FIXED, L"Fix1");
    Add(GROUP_FIXED, L"Fix2").name.SetText(L"");      // no name: no task
    ProductInfo& noSource = Add(GROUP_OPTIONAL, L"Opt3");
    noSource.urls.clear();
    ASSERT_EQ(1, manager_.BuildTasks());
    EXPECT_EQ((std::vector<std::wstring>{L"Fix1", L"Opt1", L"Offer1"}), TaskKeys());
    EXPECT_EQ(0, manager_.GetCursor());

    config_.SetOfferAccepted(0);
    // A second build replaces the list instead of adding to it, so two keys remain and not five.
    ASSERT_EQ(1, manager_.BuildTasks());
    EXPECT_EQ((std::vector<std::wstring>{L"Fix1", L"Opt1"}), TaskKeys());
}

TEST_F(InstallManagerTest, ProductsHeldByAnotherInstallerAreSkipped)
{
    // Copies the name, because the next Add may invalidate the returned reference.
    std::wstring heldLock = Add(GROUP_FIXED, L"Held").lockName;
    Add(GROUP_FIXED, L"Free");
    // The mutex is created without being owned; that it exists under this name is enough for the
    // product to be skipped.
    HANDLE other = CreateMutexW(nullptr, FALSE, heldLock.c_str());
    ASSERT_EQ(1, manager_.BuildTasks());
    EXPECT_EQ(std::vector<std::wstring>{L"Free"}, TaskKeys());
    // Takes "Free" out again, leaving just the held product, so the build has no task to make and
    // returns 0.
    config_.GetGroup(GROUP_FIXED)->pop_back();
    EXPECT_EQ(0, manager_.BuildTasks());
    EXPECT_EQ(0, manager_.GetCount());
    CloseHandle(other);
}

TEST_F(InstallManagerTest, TasksStartOneAfterTheOtherAndAnnounceThemselves)
{
    Add(GROUP_FIXED, L"A");
    Add(GROUP_OPTIONAL, L"B");
    ASSERT_EQ(1, manager_.BuildTasks());
    EXPECT_EQ(1, manager_.StartFirst());
    EXPECT_EQ(1u, created_.size());
    EXPECT_EQ(manager_.GetTask(0), manager_.GetCurrent());
    EXPECT_FALSE(manager_.AllFinished());
    // The first download ends: its setup starts and the task says so.
    engine_.fStatus = FSTATUS_COMPLETE;
    HANDLE f = CreateFileW((dir_ + L"\\A.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    DownloadProgress p;
    // The poll does the work here: it reads FSTATUS_COMPLETE, moves the task on to its setup and
    // posts its end.
    EXPECT_EQ(1, manager_.GetCurrentProgress(&p));
    EXPECT_TRUE(manager_.GetTask(0)->IsSucceeded());
    EXPECT_EQ(1, posted_);
    // Without this, B would read A's completed state from the shared engine_.
    engine_.fStatus = FSTATUS_RUNNING;
    EXPECT_EQ(1, manager_.StartNext());
    EXPECT_EQ(1, manager_.GetCursor());
    EXPECT_EQ(0, manager_.StartNext());  // past the last task: nothing
    // The first number is the group: fixed is 1 and optional is 0, so the run order is not the
    // numeric order.
    EXPECT_EQ((std::vector<std::wstring>{L"start 1,0", L"start 0,0"}), notify_.events);
    EXPECT_EQ(1, manager_.CountSucceeded());
    EXPECT_TRUE(manager_.HasTaskToSeed());
}

TEST_F(InstallManagerTest, PackagesAlreadyPresentAreInstalledInAChain)
{
    for (const wchar_t* key : {L"P1", L"P2", L"P3"}) {
        ProductInfo& p = Add(GROUP_FIXED, key);
        HANDLE f = CreateFileW(p.localFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n;
        WriteFile(f, "abc", 3, &n, nullptr);
        CloseHandle(f);
        // The MD5 digest of the three bytes "abc" written above, so the file counts as the
        // finished package.
        p.md5FileId = L"900150983CD24FB0D6963F7D28E17F72";
    }
    ASSERT_EQ(1, manager_.BuildTasks());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(1, i == 0 ? manager_.StartFirst() : manager_.StartNext());
        // The end is posted within the start call itself, with no progress poll in between.
        EXPECT_EQ(i + 1, posted_);
    }
    EXPECT_TRUE(created_.empty());
    EXPECT_EQ(3u, launched_.size());
    EXPECT_EQ((std::vector<std::wstring>{L"done 1,0", L"done 1,1", L"done 1,2"}), notify_.events);
    EXPECT_TRUE(manager_.AllFinished());
    EXPECT_EQ(0, reports_);
}

TEST_F(InstallManagerTest, ClearingReportsEveryStartedTaskThatHadNotEnded)
{
    Add(GROUP_FIXED, L"A");
    Add(GROUP_FIXED, L"B");
    ASSERT_EQ(1, manager_.BuildTasks());
    manager_.StartFirst();
    ASSERT_EQ(1, manager_.BuildTasks());  // throws the old list away
    EXPECT_EQ(1, reports_);                // the started one only
    // A had engine id 1; B was never started and had no id to stop.
    EXPECT_EQ(std::vector<int>{1}, stopped_);
}

TEST_F(InstallManagerTest, SeedingStopsAtEachPackagesGermTime)
{
    ProductInfo& a = Add(GROUP_FIXED, L"A");
    a.germTime = 30;
    EXPECT_FALSE(manager_.CheckSeeding(0));  // nothing succeeded yet
    ASSERT_EQ(1, manager_.BuildTasks());
    manager_.StartFirst();
    engine_.fStatus = FSTATUS_COMPLETE;
    HANDLE f = CreateFileW(a.localFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(f);
    DownloadProgress p;
    manager_.GetCurrentProgress(&p);
    ASSERT_TRUE(manager_.GetTask(0)->IsSucceeded());
    // The limit is inclusive: with a germTime of 30, seeding goes on at 29 and is stopped at 30.
    EXPECT_TRUE(manager_.CheckSeeding(29));
    EXPECT_TRUE(seedStopped_.empty());
    EXPECT_FALSE(manager_.CheckSeeding(30));
    EXPECT_EQ(std::vector<int>{1}, seedStopped_);
}

}  // namespace
