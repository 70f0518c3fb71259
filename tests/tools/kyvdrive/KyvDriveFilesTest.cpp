// Whole downloads through the engine driver from the nginx fixture: every size arrives
// byte-identical, the temporary ".P2P" name is gone, the driver exits 0 only on FStatus 1.
#include "DriverRun.h"

#include <gtest/gtest.h>

namespace {

TEST(KyvDriveFiles, EverySizeArrivesByteIdentical)
{
    ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
    struct Case
    {
        const char* name;
        uint64_t size;
    } cases[] = {
        {"empty.bin", 0}, {"one.bin", 1}, {"f16k.bin", 16383}, {"f3m.bin", 3145728}, {"f200m.bin", 209715200},
    };
    std::wstring dir = FreshFolder(L"files");
    for (const Case& c : cases) {
        std::wstring target = dir + Widen(c.name);
        DriverResult r = RunDriver({L"--quiet", Widen(NginxUrl("127.0.0.1", std::string("/files/") + c.name)), target});
        EXPECT_EQ(0, r.exitCode) << c.name << "\n" << r.output;
        EXPECT_EQ(Sha1OfUnixFile(NginxRoot() + "/files/" + c.name), Sha1OfFile(target)) << c.name;
        EXPECT_FALSE(FileExists(target + L".P2P")) << c.name;
        EXPECT_EQ(1u, r.last["FStatus"]) << c.name;
        EXPECT_EQ(c.size, r.last["done"]) << c.name;
        DeleteFileW(target.c_str());
    }
}

TEST(KyvDriveFiles, AFailedTaskExitsNonZero)
{
    ASSERT_NE(0, NginxPort());
    std::wstring dir = FreshFolder(L"fail");
    // The only source answers 404: the address is blocked and the HTTP-only task fails.
    DriverResult r = RunDriver({L"--quiet", L"--timeout", L"30", Widen(NginxUrl("127.0.0.1", "/e404/f3m.bin")),
                                dir + L"x.bin"});
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_EQ(2u, r.last["FStatus"]);
    EXPECT_NE(std::string::npos, r.output.find("ErrorCode|31104")) << r.output;
}

} // namespace
