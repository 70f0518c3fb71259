// Another process that holds a file open for writing: the test executable itself, started
// with a filter that runs only its writer test (KYV_WRITER_TEST). Each test file that uses it
// defines that test with KYV_DEFINE_WRITER_TEST().
#pragma once

#include <windows.h>

#include <string>

class WriterProcess
{
public:
    // Starts the writer on path and waits (at most 20 s) until it holds the file.
    explicit WriterProcess(const std::wstring& path);
    ~WriterProcess();
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    bool Holding() const { return holding_; }
    void End();

    // The body of the writer test: opens KYV_WRITER_FILE for writing, says so, waits.
    static void RunWriter();

private:
    HANDLE process_ = nullptr;
    bool holding_ = false;
    std::wstring marker_;
};

#define KYV_DEFINE_WRITER_TEST() \
    TEST(WriterHelper, HoldOpenForWriting) { WriterProcess::RunWriter(); }
