// Two functions of one body but different calling conventions stay two functions: on 32-bit
// Windows a member function pops its argument and a std::function invoker leaves it to its
// caller, so calls through one folded copy leave the caller's stack four bytes off each time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

struct Post
{
    int type;
};

struct Control
{
    virtual ~Control() = default;
    virtual int Send(const unsigned char* data) = 0;
};

struct AlwaysSent : Control
{
    int Send(const unsigned char*) override { return 1; }
};

__attribute__((noinline)) int Deliver(const std::function<int(const Post&)>& hook, const Post& m) { return hook(m); }

TEST(CallingConvention, AMemberAndAnInvokerOfOneBodyKeepTheirOwnConventions)
{
    std::unique_ptr<Control> control(new AlwaysSent());
    std::function<int(const Post&)> hook = [](const Post&) { return 1; };
    const Post m{213};
    int sum = 0;
    for (int i = 0; i < 100; ++i)
        sum += Deliver(hook, m) + control->Send(nullptr);
    EXPECT_EQ(200, sum);
}

}  // namespace
