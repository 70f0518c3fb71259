// The driver's seeding ends at its stop file, and the completion is written to its done file:
// the swarm runs start leechers on the done file and stop the seeder with the stop file.
#include "DriverRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(KyvDriveSeed, TheDoneFileHoldsTheCompletionAndTheStopFileEndsTheSeeding)
{
    ASSERT_NE(0, NginxPort()) << "nginx fixture not running";
    std::wstring dir = FreshFolder(L"seed");
    std::wstring stop = dir + L"stop", done = dir + L"done";
    std::ofstream(stop.c_str()).put('1');
    // --seed 600 alone would keep it seeding for ten minutes; RunDriver gives up after 120 s.
    DriverResult r = RunDriver({L"--quiet", L"--seed", L"600", L"--stop-file", stop, L"--done-file", done,
                                Widen(NginxUrl("127.0.0.1", "/files/f3m.bin")), dir + L"f3m.bin"});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_LT(r.seconds, 100.0);
    std::ifstream in(done.c_str());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find(" done=3145728 size=3145728 ")) << text.str();
    EXPECT_NE(std::string::npos, text.str().find(" FStatus=1")) << text.str();
    EXPECT_FALSE(FileExists(done + L".tmp"));
    EXPECT_NE(std::string::npos, r.output.find(" data_seconds=")) << r.output;
}

}  // namespace
